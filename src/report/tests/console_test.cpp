/*
 * Tests the console layer over a local TLS test host: URL normalisation, the mapping of status and
 * body to results and texts, RFC 3339 time formatting, enrolment, device requests, and the size
 * and trust limits. The FakeConsole fixture gives each test a fresh host and a client that trusts
 * only that host's test CA. Each test sets routes, makes a call, then reads back the requests the
 * host recorded.
 */
#include "report/console.h"

#include <gtest/gtest.h>

#include "report/testing/http_client_for_tests.h"
#include "tests/peers/http_host.h"

namespace {

using namespace report;
using Kind = ConsoleError::Kind;
using Json = core::json::Value;

TEST(ConsoleUrl, NormalisedOrRefused) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;  // none: InsecureUrl
  };
  // Valid inputs are trimmed, Unicode spaces included. Scheme and host are lower-cased but the
  // path is not. Trailing slashes and the default port 443 are dropped, spaces are
  // percent-encoded, and non-ASCII hosts become punycode. Anything other than https with only
  // host, port and path is refused, even an empty query or fragment.
  const Case cases[] = {
      {" HTTPS://Console.Test:8443/acme/// ", "https://console.test:8443/acme"},
      {"https://console.test/", "https://console.test"},
      {"https://console.test:443/x/", "https://console.test/x"},
      {"\u2003https://EXAMPLE.com/Acme\u00a0", "https://example.com/Acme"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example"},
      {"https://console.test/a b", "https://console.test/a%20b"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://b\u00fccher.example:8443/x/", "https://xn--bcher-kva.example:8443/x"},
      // Bytes that are not UTF-8, or not a host's, never reach the request line.
      {"https:/\xbcTPS:/est/", std::nullopt},
      {"https://\xbc.test/", std::nullopt},
      {"https://exa<mple.test/", std::nullopt},
      {"http://console.test", std::nullopt},
      {"https://user@console.test", std::nullopt},
      {"https://user:pw@console.test", std::nullopt},
      {"https://console.test/?", std::nullopt},
      {"https://console.test/?a=1", std::nullopt},
      {"https://console.test/#top", std::nullopt},
      {"https://", std::nullopt},
      {"console.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_console_url(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      // The message operand is evaluated only when the assertion fails, that is when a refused URL
      // was accepted, so *got then holds a value.
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().kind, Kind::InsecureUrl);
    }
  }
}

TEST(ConsoleProtocol, StatusMappingAndTexts) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string want;  // display text of the error, or "ok <json>"
  };
  // 200 and 204 are success whatever the body; an empty or non-JSON body becomes null. 401 is
  // Unauthorized whatever the body. 403, 404 and 400 are Refused, taking error and message only
  // when they are strings and falling back to "refused" and "". 302, 503 and 101 are Server.
  const Case cases[] = {
      {200, "", "ok null"},
      {204, "{\"a\":1}", "ok {\"a\":1}"},
      {200, "not json", "ok null"},
      {401, "{\"error\":\"x\",\"message\":\"y\"}", "the console does not accept this device (unknown, revoked or wrong key)"},
      {403, "", "the console refused the request:  (refused)"},
      {404, "{\"error\":\"gone\",\"message\":\"No such device\"}", "the console refused the request: No such device (gone)"},
      {400, "{\"error\":5}", "the console refused the request:  (refused)"},
      {302, "", "the console answered 302"},
      {503, "{}", "the console answered 503"},
      {101, "", "the console answered 101"},
  };
  for (const auto& c : cases) {
    auto got = map_answer({c.status, c.body});
    // The parsed JSON is written back to text so the table can compare successes and failures as
    // plain strings.
    const std::string text = got ? "ok " + core::json::write(got->second) : console_error_text(got.error());
    EXPECT_EQ(text, c.want) << c.status << " " << c.body;
  }
  EXPECT_EQ(console_error_text(ConsoleError::transport("timed out")), "the console could not be reached: timed out");
  EXPECT_EQ(console_error_text(ConsoleError::too_large(536870912)), "the console sent more than 536870912 bytes");
  EXPECT_EQ(console_error_text(ConsoleError::insecure_url()), "the console URL must be an https:// URL");
}

TEST(ConsoleProtocol, Rfc3339) {
  // Negative seconds count back from the epoch. Values outside four-digit years on either side,
  // both int64 extremes included, are expected to give the epoch text rather than a wrapped or
  // wider year.
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(rfc3339(1781136000 + 3723), "2026-06-11T01:02:03Z");
  EXPECT_EQ(rfc3339(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339(253402300800), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(-62167219201), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(INT64_MAX), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(INT64_MIN), "1970-01-01T00:00:00Z");
}

class FakeConsole : public ::testing::Test {
 protected:
  peers::HttpHost console{/*tls=*/true};
  SharedHttpClient http = default_http_client_for_tests(5, console.ca_file().string());

  std::string base() const { return "https://127.0.0.1:" + std::to_string(console.port()); }
};

TEST_F(FakeConsole, EnrolmentFromAMessyUrl) {
  console.routes({{"POST /acme/api/v1/enroll", {{"body", R"({"device_id":"d1","device_key":"k1","extra":1})"}}}});
  // Surrounding spaces, an upper-case scheme and extra slashes must be normalised before the
  // enrolment is stored, while the path prefix is kept for the request.
  const std::string messy = " HTTPS://127.0.0.1:" + std::to_string(console.port()) + "/acme/// ";
  auto e = enroll_with(http, messy, "tok", "host-1", "linux", "1.1.2");
  ASSERT_TRUE(e.ok()) << console_error_text(e.error());
  EXPECT_EQ(*e, (Enrolment{base() + "/acme", "d1", "k1", ""}));
  const auto requests = console.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/acme/api/v1/enroll");
  // Enrolment goes out before the device has a key, so no bearer header is sent.
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // The body's keys come out sorted, with nothing beyond the four fields.
  EXPECT_EQ(requests[0]["body"], R"({"agent_version":"1.1.2","hostname":"host-1","os":"linux","token":"tok"})");
}

TEST_F(FakeConsole, EnrolmentAnswersThatAreNotUsable) {
  struct Case {
    Json route;
    ConsoleError want;
  };
  // An empty key, a non-JSON answer, and a key or id with a line break or slash all give the same
  // Transport text, while statuses map as in map_answer.
  const Case cases[] = {
      {{{"body", R"({"device_id":"d1","device_key":""})"}}, ConsoleError::transport("unexpected enrolment answer")},
      {{{"body", "<html>"}}, ConsoleError::transport("unexpected enrolment answer")},
      // Written into a header and a request line, a line break would smuggle in more.
      {{{"body", R"({"device_id":"d1","device_key":"k\r\nX-Admin: 1"})"}},
       ConsoleError::transport("unexpected enrolment answer")},
      {{{"body", R"({"device_id":"d1/x\n","device_key":"k"})"}}, ConsoleError::transport("unexpected enrolment answer")},
      {{{"status", 401}}, ConsoleError::unauthorized()},
      {{{"status", 403}, {"body", R"({"error":"bad_token","message":"Token used"})"}},
       ConsoleError::refused(403, "bad_token", "Token used")},
      {{{"status", 500}}, ConsoleError::server(500)},
  };
  for (const auto& c : cases) {
    console.routes({{"POST /api/v1/enroll", c.route}});
    auto e = enroll_with(http, base(), "tok", "h", "linux", "1.1.2");
    ASSERT_FALSE(e.ok()) << c.route.dump();
    EXPECT_EQ(e.error(), c.want) << c.route.dump();
  }
  console.routes({{"POST /api/v1/enroll", {{"body", R"({"device_id":"d","device_key":"k","group":"ops"})"}}}});
  // group is the fourth Enrolment field; it is empty when the answer has none.
  EXPECT_EQ(enroll_with(http, base(), "t", "h", "linux", "1").value().group, "ops");
  console.clear_requests();
  EXPECT_EQ(enroll_with(http, "http://127.0.0.1:1", "t", "h", "linux", "1").error(), ConsoleError::insecure_url());
  EXPECT_TRUE(console.requests().empty());
}

TEST_F(FakeConsole, DeviceRequestsCarryTheBearerKeyAndSortedBodies) {
  // The trailing slash on the stored URL is dropped from base_url.
  auto client = new_console_with({base() + "/", "dev1", "secret-key", "g"}, http).value();
  EXPECT_EQ(client.base_url, base());
  console.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"body", R"({"policy_etag":"e1"})"}}},
                  {"/api/v1/agents/dev1/bundle", {{"status", 204}}},
                  {"/api/v1/agents/dev1/policy", {{"status", 302}, {"location", "https://elsewhere.test/"}}}});
  const Json heartbeat = {{"os", "linux"}, {"hostname", "h"}, {"bundle_version", nullptr}, {"agent_version", "1.1.2"}};
  auto hb = send_json(client, "POST", "heartbeat", heartbeat);
  ASSERT_TRUE(hb.ok()) << console_error_text(hb.error());
  EXPECT_EQ(hb->first, 200);
  EXPECT_EQ(hb->second, Json({{"policy_etag", "e1"}}));
  auto bundle = send_json(client, "GET", "bundle", std::nullopt);
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->first, 204);
  EXPECT_TRUE(bundle->second.is_null());
  // The redirect is not followed, so it becomes Server(302) instead of a request to the other
  // host.
  EXPECT_EQ(send_json(client, "GET", "policy", std::nullopt).error(), ConsoleError::server(302));

  const auto requests = console.requests();
  ASSERT_EQ(requests.size(), 3u);  // the redirect was not followed
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer secret-key");
  // Null members are kept, and keys are sorted.
  EXPECT_EQ(requests[0]["body"], R"({"agent_version":"1.1.2","bundle_version":null,"hostname":"h","os":"linux"})");
  // A GET without a body sends no content-type.
  EXPECT_FALSE(requests[1]["headers"].contains("content-type"));
}

TEST_F(FakeConsole, AnswerTextKeepsWhatTheParsedValueHides) {
  auto client = new_console_with({base(), "d", "k", ""}, http).value();
  console.routes({{"/api/v1/agents/d/policy", {{"body", R"({"mode":"individual","mode":"company"})"}}},
                  {"/api/v1/agents/d/bundle", {{"body", "<html>"}}}});
  // json_text keeps the raw answer, where both duplicate mode keys are still visible.
  auto twice = send_request(client, "GET", "policy", std::nullopt).value();
  EXPECT_EQ(twice.json_text, R"({"mode":"individual","mode":"company"})");
  auto html = send_request(client, "GET", "bundle", std::nullopt).value();
  EXPECT_TRUE(html.value.is_null());
  // For a non-JSON body, json_text is the null value's text, not the raw HTML.
  EXPECT_EQ(html.json_text, "null");
}

TEST_F(FakeConsole, OversizedAnswersAndUntrustedServers) {
  auto client = new_console_with({base(), "d", "k", ""}, http).value();
  // One byte over MAX_ANSWER_BYTES gives TooLarge with that constant as the limit.
  console.routes({{"/api/v1/agents/d/policy", {{"body", std::string(MAX_ANSWER_BYTES + 1, ' ')}}}});
  EXPECT_EQ(send_json(client, "GET", "policy", std::nullopt).error(), ConsoleError::too_large(MAX_ANSWER_BYTES));
  // Without the test CA the console's certificate is not trusted.
  auto strict = new_console_with({base(), "d", "k", ""}, default_http_client_for_tests(5, "")).value();
  auto r = send_json(strict, "GET", "policy", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Transport);
}

}  // namespace
