/*
 * Run requests against a live router through RoutesTest's call, get and post over HTTP/1.1 or
 * HTTP/2, and raw_exchange for hand-written bytes. Checks come in a fixed order: the host check
 * first, then CORS preflights before the bearer check and route table, then the bearer check
 * before method matching. Paths match exactly, bodies have a size limit, and time-outs run from
 * routing. Long waits use a bounded pool of their own so health stays fast, and only a 2xx scan
 * records a client's check time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "api/state/client_checks.h"
#include "api/state/state.h"
#include "src/api/routes/tests/console_fixture.h"
#include "src/api/routes/tests/routes_fixture.h"
#include "core/encoding.h"

namespace api::routes::testing {
namespace {

using ::testing::ElementsAre;

// An origin the default policy allows; narrowing the policy later removes it.
constexpr const char* ALLOWED_ORIGIN = "https://mail.google.com";
// Expected on every answer except host refusals.
constexpr const char* VARY = "origin, access-control-request-method, access-control-request-headers";

// One HTTP/1.1 request with Host localhost, at most one extra header line, an empty body and
// Connection: close.
std::string raw_request(const std::string& method, const std::string& path, const std::string& header = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + (header.empty() ? "" : header + "\r\n") +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

class RouterTest : public RoutesTest {
 protected:
  // The 99th percentile of `count` health requests, one connection each; each must answer 200.
  std::chrono::steady_clock::duration health_p99(int count) {
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < count; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const Answer a = parse_answer(raw_exchange(port_, raw_request("GET", "/v1/health")));
      took.push_back(std::chrono::steady_clock::now() - t0);
      EXPECT_EQ(a.status, 200) << a.body;
    }
    std::sort(took.begin(), took.end());
    // Index size*99/100 picks the 99th percentile: for 50 samples that is index 49, the slowest,
    // and for 200 it is index 198.
    return took[took.size() * 99 / 100];
  }
};

TEST_F(RouterTest, HostCheckComesFirst) {
  struct Case {
    std::string host;
    Proto proto;
    std::string method;
    std::string path;
    int status;
  };
  // A foreign host gets 403 before route or method lookup, even on an unknown path or a preflight;
  // loopback hosts follow is_local_host.
  const Case cases[] = {
      {"localhost", Proto::H1, "GET", "/v1/health", 200},
      {"LOCALHOST:8080", Proto::H1, "GET", "/v1/health", 200},
      {"LocalHost:51234", Proto::H2, "GET", "/v1/health", 200},
      {"[::1]:443", Proto::H1, "GET", "/v1/health", 200},
      {"[::1]", Proto::H2, "GET", "/v1/health", 200},
      {"localhost:", Proto::H1, "GET", "/v1/health", 403},
      {"[::1]:", Proto::H1, "GET", "/v1/health", 403},
      {"[0:0:0:0:0:0:0:1]", Proto::H1, "GET", "/v1/health", 403},
      {"127.0.0.2", Proto::H2, "GET", "/v1/health", 403},
      {"localhost.localdomain", Proto::H1, "GET", "/v1/health", 403},
      {"127.0.0.1:123456", Proto::H2, "GET", "/v1/health", 403},
      {"localhost", Proto::H1, "GET", "/v2/status", 404},
      {"evil.example", Proto::H1, "GET", "/v2/status", 403},
      {"evil.example", Proto::H2, "POST", "/v1/pair", 403},
      {"evil.example", Proto::H1, "OPTIONS", "/v1/scan", 403},
  };
  for (const auto& c : cases) {
    const Answer a =
        call({c.method, c.path, {"Host: " + c.host, std::string("Origin: ") + ALLOWED_ORIGIN}, std::nullopt, c.proto});
    SCOPED_TRACE(c.host + " " + proto_name(c.proto) + " " + c.method + " " + c.path);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(a.body, R"({"error":"host not allowed"})");
      EXPECT_EQ(a.header("content-type"), "application/json");
      // Host refusals carry no CORS headers, not even Vary.
      EXPECT_FALSE(a.header("access-control-allow-origin"));
      EXPECT_FALSE(a.header("vary"));
    }
  }

  // Without a "host" header the target's authority counts; with neither there is no host text.
  const std::string port = std::to_string(port_);
  struct Raw {
    std::string request;
    int status;
  };
  // A readable Host header wins over an absolute target. A Host with non-ASCII bytes, like the
  // second case, is passed over for the target's authority, and a request with neither has no host
  // text and gets 403.
  const Raw raws[] = {
      {"GET /v1/health HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
      {"GET http://127.0.0.1:" + port + "/v1/health HTTP/1.1\r\nHost: caf\xc3\xa9\r\nConnection: close\r\n\r\n", 200},
      {"GET http://127.0.0.1:" + port + "/v1/health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
       403},
      {"GET http://evil.example/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& r : raws) {
    EXPECT_EQ(parse_answer(raw_exchange(port_, r.request)).status, r.status) << r.request;
  }
}

TEST_F(RouterTest, CorsAnswersEveryOptionsAndMarksEveryAnswer) {
  const std::string token = native_host_bearer();
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  const std::string allowed = std::string("Origin: ") + ALLOWED_ORIGIN;
  // The first header of each case is the Origin, which the loop replaces.
  const Case cases[] = {
      // Preflights reach neither the bearer check nor the route table.
      {"OPTIONS", "/v1/scan", {allowed, "Access-Control-Request-Method: POST"}, 200},
      {"OPTIONS", "/v2/anything", {allowed}, 200},
      // Every other answer, whatever its status.
      {"GET", "/v1/health", {allowed}, 200},
      {"GET", "/v1/status", {allowed}, 401},
      {"GET", "/v1/nothing", {allowed}, 404},
      {"GET", "/v1/pair", {allowed}, 405},
      {"GET", "/v1/scan", {allowed, token}, 405},
  };
  for (Proto proto : {Proto::H1, Proto::H2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + " " + proto_name(proto));
      for (const char* origin : {ALLOWED_ORIGIN, "https://evil.example", ""}) {
        std::vector<std::string> headers = c.headers;
        headers[0] = std::string("Origin: ") + origin;
        // An empty origin means no Origin header at all.
        if (*origin == '\0') headers.erase(headers.begin());
        const Answer a = call({c.method, c.path, headers, std::nullopt, proto});
        EXPECT_EQ(a.status, c.status) << origin;
        // Vary is set whatever the origin or status.
        EXPECT_EQ(a.header("vary"), VARY);
        // Access-Control-Allow-Origin appears only for an allowed origin, echoing it.
        EXPECT_EQ(a.header("access-control-allow-origin"),
                  std::string_view(origin) == ALLOWED_ORIGIN ? std::optional<std::string>(origin) : std::nullopt);
        EXPECT_FALSE(a.header("access-control-allow-credentials"));
        if (c.method == "OPTIONS") {
          EXPECT_EQ(a.header("access-control-allow-methods"), "GET,POST,OPTIONS");
          EXPECT_EQ(a.header("access-control-allow-headers"), "authorization,content-type");
          EXPECT_EQ(a.header("access-control-max-age"), "600");
          EXPECT_EQ(a.body, "");
        }
      }
    }
  }

  // The origin is echoed as sent, and the policy is read anew for each request.
  const Answer upper = get("/v1/health", {"Origin: HTTPS://MAIL.GOOGLE.COM"});
  EXPECT_EQ(upper.header("access-control-allow-origin"), "HTTPS://MAIL.GOOGLE.COM");
  policy::Policy narrower = state::policy(st());
  narrower.allowed_origins = {"https://outlook.office.com"};
  ASSERT_TRUE(state::set_policy(st(), narrower));
  // The policy is read per request, so the narrowed list applies at once.
  EXPECT_FALSE(get("/v1/health", {allowed}).header("access-control-allow-origin"));
  EXPECT_EQ(get("/v1/health", {"Origin: https://outlook.office.com"}).header("access-control-allow-origin"),
            "https://outlook.office.com");
}

TEST_F(RouterTest, BearerForms) {
  auto token = state::issue_client_token(st(), "addin-1", "outlook-addin");
  ASSERT_TRUE(token);
  struct Case {
    std::optional<std::string> authorization;
    int status;
    bool http2 = true;  // HTTP/2 refuses values with white space at their ends
  };
  // Only the schemes "Bearer" and "bearer" pass. Extra spaces after the scheme and at the end are
  // accepted over HTTP/1.1, while a missing space, another scheme or a truncated token get 401.
  const Case cases[] = {
      {std::nullopt, 401},
      {"", 401},
      {"Bearer " + *token, 200},
      {"bearer " + *token, 200},
      {"Bearer    " + *token + "   ", 200, false},
      {"Bearer     ", 401, false},
      {"Bearer" + *token, 401},
      {"BEARER " + *token, 401},
      {"Basic " + *token, 401},
      {"Bearer " + token->substr(1), 401},
  };
  for (Proto proto : {Proto::H1, Proto::H2}) {
    for (const auto& c : cases) {
      if (proto == Proto::H2 && !c.http2) continue;
      std::vector<std::string> headers;
      if (c.authorization) headers.push_back("Authorization: " + *c.authorization);
      // curl drops a header given without a value; ";" sends it empty.
      if (c.authorization && c.authorization->empty()) headers.back() = "Authorization;";
      const Answer a = get("/v1/status", headers, proto);
      EXPECT_EQ(a.status, c.status) << c.authorization.value_or("(none)") << " " << proto_name(proto);
      if (c.status == 401) {
        EXPECT_EQ(a.body, R"({"error":"missing or invalid bearer token"})");
      }
    }
  }

  // A protected path's unserved method is refused for want of a token first.
  EXPECT_EQ(get("/v1/scan").status, 401);
  const Answer wrong_method = get("/v1/scan", {"Authorization: Bearer " + *token});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "POST");
  EXPECT_EQ(wrong_method.body, "");
  // The public routes need none.
  const Answer public_wrong = post("/v1/health", "");
  EXPECT_EQ(public_wrong.status, 405);
  EXPECT_EQ(public_wrong.header("allow"), "GET");
}

TEST_F(RouterTest, FrameworkAnswersKeepTheirForms) {
  const std::string token = native_host_bearer();
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // Paths match exactly: no case folding, no trailing slash, one segment for the scan id.
  const Case cases[] = {
      {"GET", "/v2/status", 404},       {"GET", "/v1/health/", 404},  {"GET", "/V1/health", 404},
      {"GET", "/v1/scan/", 404},        {"GET", "/v1/scan/a/b", 404}, {"GET", "/v1/health?x=1", 200},
      {"DELETE", "/v1/status", 405},    {"HEAD", "/v1/health", 405},  {"PUT", "/v1/pair", 405},
  };
  for (Proto proto : {Proto::H1, Proto::H2}) {
    for (const auto& c : cases) {
      const Answer a = call({c.method, c.path, {token}, std::nullopt, proto});
      SCOPED_TRACE(c.method + " " + c.path + " " + proto_name(proto));
      EXPECT_EQ(a.status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(a.body, "");
        EXPECT_FALSE(a.header("content-type"));
      }
    }
  }
}

TEST_F(RouterTest, BodyLimitOnTheRoutesThatReadABody) {
  const std::string json = "Content-Type: application/json";
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  for (Proto proto : {Proto::H1, Proto::H2}) {
    SCOPED_TRACE(proto_name(proto));
    // At the limit the body is read and the handler judges it.
    const Answer at_limit = post("/v1/pair", std::string(BODY_LIMIT_BYTES, ' '), {json}, proto);
    EXPECT_EQ(at_limit.status, 400);
    EXPECT_EQ(at_limit.body, R"({"error":"invalid pairing request"})");

    // curl takes the early answer of HTTP/2 only while the body is still within the window it sent.
    const size_t over_size = proto == Proto::H1 ? 6 * 1024 * 1024 : BODY_LIMIT_BYTES + 1;
    const Answer over = post("/v1/pair", std::string(over_size, 'x'), {json}, proto);
    // One byte over gives 413 in plain text, still carrying Vary.
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, too_large);
    EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(over.header("vary"), VARY);

    // /v1/sites has the same limit; the host's bearer gets past the token check.
    const Answer sites = post("/v1/sites", std::string(BODY_LIMIT_BYTES + 1, 'x'), {native_host_bearer()}, proto);
    EXPECT_EQ(sites.status, 413);
    EXPECT_EQ(sites.body, too_large);
  }
  // A body cut short is another failure to read it.
  const Answer cut = parse_answer(raw_exchange(
      port_, "POST /v1/pair HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{",
      100ms, {}, true));
  EXPECT_EQ(cut.status, 400);
  EXPECT_THAT(cut.body, ::testing::StartsWith("Failed to buffer the request body: "));
  EXPECT_GT(cut.body.size(), std::string("Failed to buffer the request body: ").size());
  EXPECT_EQ(cut.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(RouterTest, TimeOutsAnswer408) {
  RouterOptions options;
  // 400 ms for ordinary routes and 4 s for feedback.
  options.timeout = 400ms;
  options.feedback_timeout = 4s;
  start(options);
  const std::string token = native_host_bearer();

  // A handler that takes longer than its route's time-out (no window: about 2 s).
  const auto t0 = std::chrono::steady_clock::now();
  const Answer slow = post("/v1/open-app", "", {token, std::string("Origin: ") + ALLOWED_ORIGIN});
  // The 408 comes well before open-app's 2-second wait would have ended, with an empty body and
  // the CORS headers kept.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(slow.status, 408);
  EXPECT_EQ(slow.body, "");
  EXPECT_EQ(slow.header("access-control-allow-origin"), ALLOWED_ORIGIN);
  EXPECT_EQ(slow.header("vary"), VARY);

  // A body that arrives late counts against the time-out; feedback has its own, longer one.
  auto slow_body = [&](const std::string& path) {
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
    // The closing brace comes 1000 ms after the head, beyond the 400 ms time-out but within
    // feedback's 4 s; feedback is only required not to answer 408.
    return parse_answer(raw_exchange(port_, head + "{", 1000ms, "}")).status;
  };
  EXPECT_EQ(slow_body("/v1/pair"), 408);
  EXPECT_EQ(slow_body("/v1/scan"), 408);
  EXPECT_NE(slow_body("/v1/feedback"), 408);
  // The time-out of a scan is not a check.
  EXPECT_FALSE(state::last_check_time(st(), state::NATIVE_HOST_CLIENT));
}

// Waits of seconds (open-app waits 2 s for a window that this test has not)
// get a bounded place of their own: those beyond it are turned away at once,
// and health and the bearer check never queue behind them.
TEST_F(RouterTest, HeldWaitsLeaveHealthFast) {
  const std::string token = native_host_bearer();
  std::vector<std::future<Answer>> held;
  // Eight held requests: four occupy the wait pool until "no window", and four are refused at once
  // with "busy".
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return parse_answer(raw_exchange(port_, raw_request("POST", "/v1/open-app", token)));
    }));
  }
  // Gives all eight requests time to arrive before health is measured.
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(health_p99(50), 500ms);
  const auto t0 = std::chrono::steady_clock::now();
  // /v1/pause needs the bearer check and still answers quickly.
  EXPECT_EQ(parse_answer(raw_exchange(port_, raw_request("POST", "/v1/pause", token))).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "a protected route behind the held waits";

  std::map<std::string, int> bodies;
  for (auto& f : held) {
    const Answer a = f.get();
    EXPECT_EQ(a.status, 503);
    ++bodies[a.body];
  }
  EXPECT_EQ(bodies[R"({"error":"no window"})"], 4) << "one per thread of the wait pool";
  EXPECT_EQ(bodies[R"({"error":"busy, try again","retry_after_ms":2000})"], 4);
}

// Reports to a console that holds each one for seconds take the wait pool (the
// rest are turned away at once), and health keeps answering meanwhile.
TEST_F(RouterTest, ReportsHeldByASlowConsoleLeaveHealthFast) {
  constexpr auto CONSOLE_DELAY = 4s;
  use_model();
  FakeConsole console;
  // Every report waits CONSOLE_DELAY at the console before it is answered.
  console.host.routes({{CONSOLE_REPORTS, {{"body", R"({"id":"r1"})"}, {"delay", CONSOLE_DELAY.count()}}}});
  console.set_mode(st(), policy::PolicyMode::Company, policy::ReportingLevel::MetadataAndReports);
  console.enrol(st());
  // A stored scan for the feedback to report on.
  auto scanned = state::run_scan(st(), state::testing::message(), "", "open", "test");
  ASSERT_TRUE(scanned) << scanned.error().message();
  const std::string body = R"({"scan_id":")" + (*scanned)["scan_id"].get<std::string>() + R"(","action":"report"})";
  const std::string report = "POST /v1/feedback HTTP/1.1\r\nHost: localhost\r\n" + native_host_bearer() +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                             body;

  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 8; ++i)
    held.push_back(std::async(std::launch::async, [&] { return parse_answer(raw_exchange(port_, report)); }));
  auto reports_at_console = [&] {
    const auto requests = console.host.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& r) { return r["path"] == "/api/v1/agents/dev1/reports"; });
  };
  // Polls until four reports reach the console or the delay runs out.
  while (reports_at_console() < 4 && std::chrono::steady_clock::now() - sent < CONSOLE_DELAY)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reports_at_console(), 4) << "one per thread of the wait pool";

  EXPECT_LT(health_p99(200), 500ms);
  // Health was measured before the held reports could be answered, so it did not wait behind them.
  ASSERT_LT(std::chrono::steady_clock::now() - sent, CONSOLE_DELAY) << "the reports were answered meanwhile";

  std::map<int, int> statuses;
  for (auto& f : held) ++statuses[f.get().status];
  // The four held reports succeed after the delay; the other four get 503.
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 4}, {503, 4}}));
}

// The time-out runs from routing: a request that waited for a thread longer
// than its route allows is answered 408 and never run.
TEST_F(RouterTest, QueuedPastItsTimeOutAnswers408WithoutRunning) {
  RouterOptions options;
  options.timeout = 300ms;
  start(options);
  const std::string token = native_host_bearer();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Four blocking tasks keep the pause request waiting for a thread past its 300 ms.
  for (int i = 0; i < 4; ++i) runtime_.post_handler([released] { released.wait(); });

  const auto t0 = std::chrono::steady_clock::now();
  const Answer late = parse_answer(raw_exchange(port_, raw_request("POST", "/v1/pause", token)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  // The 408 comes from routing while the request still waits for a thread.
  EXPECT_EQ(late.status, 408);
  release.set_value();
  // Anything still queued behind the held threads has run once this has.
  std::promise<void> drained;
  // Tasks run after those queued earlier, so once drained is set the pause would have run if it
  // was going to; the extra sleep leaves time for it.
  runtime_.post_handler([&] { drained.set_value(); });
  for (int i = 0; i < 4; ++i) runtime_.post_handler([] {});
  drained.get_future().wait();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(state::is_paused(st())) << "the timed-out pause ran";
}

TEST_F(RouterTest, OnlyA2xxScanRecordsTheClientsCheck) {
  use_model();
  const std::string token = bearer_for("addin-1", "outlook-addin");
  const std::string scan = R"({"source":"test","raw_eml_base64":")" +
                           core::base64::encode(state::testing::message()) + R"("})";

  // Answers that are not a 2xx scan leave no record.
  state::pause(st());
  // A scan while paused is not 2xx and records nothing.
  EXPECT_NE(post("/v1/scan", scan, {token}).status / 100, 2);
  state::resume(st());
  EXPECT_NE(get("/v1/scan/abc", {token}).status, 200);  // no such scan; a found one records nothing either
  EXPECT_EQ(get("/v1/status", {token}).status, 200);
  EXPECT_FALSE(state::last_check_time(st(), "outlook-addin"));

  const Answer scanned = post("/v1/scan", scan, {token});
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  // The first 2xx scan records the wall time T0.
  EXPECT_EQ(state::last_check_time(st(), "outlook-addin"), static_cast<int64_t>(state::testing::T0));
  const auto scan_id = core::json::parse(scanned.body)->at("scan_id").get<std::string>();
  // Sixty seconds later, fetching the found scan leaves the record at T0.
  wall_.advance(60);
  EXPECT_EQ(get("/v1/scan/" + scan_id, {token}).status, 200);
  EXPECT_EQ(state::last_check_time(st(), "outlook-addin"), static_cast<int64_t>(state::testing::T0));
}

}  // namespace
}  // namespace api::routes::testing
