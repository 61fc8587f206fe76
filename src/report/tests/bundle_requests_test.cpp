/*
 * Tests the bundle requests against a local TLS test console: the assignment query with its JSON
 * checks, capped file downloads with and without a declared length, the mapping of status to error
 * text, and cancellation. The fixture enrols a client with a fixed device id and key, so every
 * route path carries that id and each recorded request can be checked for its bearer header.
 */
#include "report/bundle_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "report/testing/http_client_for_tests.h"
#include "tests/peers/http_host.h"

namespace {

using namespace report;
using Kind = ConsoleError::Kind;

class BundleConsole : public ::testing::Test {
 protected:
  peers::HttpHost console{/*tls=*/true};
  ConsoleClient client = make_client();

  ConsoleClient make_client() {
    auto c = new_console_with(Enrolment{"https://127.0.0.1:" + std::to_string(console.port()) + "/acme", "dev1", "key1", ""},
                              default_http_client_for_tests(5, console.ca_file().string()));
    // A client that cannot be built leaves no test to run, so the fixture ends the process instead
    // of failing a single test.
    if (!c) std::abort();
    return std::move(*c);
  }
};

TEST_F(BundleConsole, AssignmentAnswers) {
  const std::string path = "GET /acme/api/v1/agents/dev1/bundle";
  console.routes({{path, {{"status", 204}}}});
  auto none = bundle_assignment(client);
  ASSERT_TRUE(none.ok()) << console_error_text(none.error());
  EXPECT_FALSE(none->has_value());

  // The extra key is ignored and files come back sorted by name, as the expected assignment with
  // "a" before "b" shows.
  console.routes({{path, {{"body", R"({"bundle_version":"2.0","files":{"b":"x","a":"y"},"extra":1})"}}}});
  auto some = bundle_assignment(client);
  ASSERT_TRUE(some.ok() && some->has_value());
  EXPECT_EQ(**some, (BundleAssignment{"2.0", {{"a", "y"}, {"b", "x"}}}));
  const auto requests = console.requests();
  EXPECT_EQ(requests.back()["headers"]["authorization"], "Bearer key1");

  // Each body lacks or mistypes one required field, or is empty. All must fail as Transport with
  // the "unexpected answer" prefix, not as a refusal.
  for (const char* body : {R"({"files":{}})", R"({"bundle_version":2,"files":{}})",
                           R"({"bundle_version":"2","files":[]})", R"({"bundle_version":"2","files":{"a":1}})", ""}) {
    console.routes({{path, {{"body", body}}}});
    auto bad = bundle_assignment(client);
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_EQ(bad.error().kind, Kind::Transport) << body;
    EXPECT_TRUE(console_error_text(bad.error()).starts_with("the console could not be reached: unexpected answer: "))
        << console_error_text(bad.error());
  }

  console.routes({{path, {{"status", 401}}}});
  auto denied = bundle_assignment(client);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind, Kind::Unauthorized);
}

TEST_F(BundleConsole, FileCapWithAndWithoutDeclaredLength) {
  constexpr uint64_t cap = 100'000;
  const std::string path = "GET /acme/api/v1/agents/dev1/bundle/2.0/model.onnx";
  console.file("exact", std::string(cap, 'a'));
  console.file("over", std::string(cap + 1, 'b'));
  // Both a body with Content-Length and one streamed without it must stop exactly at the cap: cap
  // bytes pass, while cap plus one gives TooLarge carrying the cap as its limit.
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "with Content-Length" : "without Content-Length");
    console.routes({{path, {{"body_file", "exact"}, {"no_length", !declared}}}});
    auto exact = fetch_bundle_file(client, "2.0", "model.onnx", cap);
    ASSERT_TRUE(exact.ok()) << console_error_text(exact.error());
    EXPECT_EQ(exact->size(), cap);

    console.routes({{path, {{"body_file", "over"}, {"no_length", !declared}}}});
    auto over = fetch_bundle_file(client, "2.0", "model.onnx", cap);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), ConsoleError::too_large(cap));
  }
  // A declared length alone is enough to refuse, before any body arrives.
  console.routes({{path, {{"body", "x"}, {"content_length", cap + 1}, {"delay", 0}}}});
  // Only one byte is sent but the header claims cap plus one, so the refusal can only come from
  // the declared length.
  auto declared_only = fetch_bundle_file(client, "2.0", "model.onnx", cap);
  ASSERT_FALSE(declared_only.ok());
  EXPECT_EQ(declared_only.error().kind, Kind::TooLarge);
  const auto requests = console.requests();
  EXPECT_EQ(requests.back()["headers"]["authorization"], "Bearer key1");
}

TEST_F(BundleConsole, FileStatusMapping) {
  const std::string path = "GET /acme/api/v1/agents/dev1/bundle/2.0/labels.json";
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {404, "the console refused the request: labels.json of 2.0 (bundle_file)"},
      {401, "the console does not accept this device (unknown, revoked or wrong key)"},
      {503, "the console answered 503"},
      {302, "the console answered 302"},
  };
  for (const auto& c : cases) {
    // The 300-byte body is above the limit of 10 passed below, yet each case expects its status
    // text, so an error status wins over the body cap.
    console.routes({{path, {{"status", c.status}, {"body", std::string(300, 'e')}, {"location", "/elsewhere"}}}});
    auto got = fetch_bundle_file(client, "2.0", "labels.json", 10);
    ASSERT_FALSE(got.ok()) << c.status;
    EXPECT_EQ(console_error_text(got.error()), c.want);
  }
  // No request reaches the redirect target, so the 302 is reported and not followed.
  for (const auto& r : console.requests()) EXPECT_NE(r["path"], "/elsewhere");
}

// A stop must not wait for a slow console: the fetch ends soon after the
// cancel, whether the console is still silent or the body is under way.
TEST_F(BundleConsole, CancelEndsAFetchAtOnce) {
  const std::string path = "GET /acme/api/v1/agents/dev1/bundle/2.0/model.onnx";
  console.routes({{path, {{"body", "x"}, {"delay", 30}}}});
  // Cancels 300 ms in, while the console is still holding back its answer for 30 seconds.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel_requests(*client.http);
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = fetch_bundle_file(client, "2.0", "model.onnx", 10);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ConsoleError::transport(std::string(CANCELLED_TEXT)));
  // The 1300 ms bound leaves about a second for the progress callback to see the flag after the
  // 300 ms wait.
  EXPECT_LT(took, std::chrono::milliseconds(1300));
  // Later files of the same bundle are not even asked for.
  console.clear_requests();
  // The flag stays set, so this fetch fails before any request is sent.
  auto later = fetch_bundle_file(client, "2.0", "model.onnx", 10);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), ConsoleError::transport(std::string(CANCELLED_TEXT)));
  EXPECT_TRUE(console.requests().empty());
}

TEST(BundleFile, UnreachableConsoleIsTransport) {
  // The test expects nothing to answer on port 1, so the failure must come from the connection and
  // be reported as Transport, not as a status.
  auto c = new_console_with(Enrolment{"https://127.0.0.1:1", "d", "k", ""}, default_http_client_for_tests(5, ""));
  ASSERT_TRUE(c.ok());
  auto got = fetch_bundle_file(*c, "1", "f", 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::Transport);
}

}  // namespace
