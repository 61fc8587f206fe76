/*
 * Tests handle_message end to end: each test sends request text and compares the reply with
 * error_reply(kind) or with an object of ok, status and body. FakeAgent builds a temporary data
 * folder whose agent.json, token and CA file point at a scripted peers::HttpHost, and the host
 * records every request it receives so that tests can check what was forwarded. Tests that need a
 * failure at one step start from a fresh FakeAgent and change a single file. Every call passes
 * FAST; with it, a route delayed by 3 ends in Timeout.
 */
#include "nmhost/handle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "paths/show_event.h"
#include "tests/peers/http_host.h"

namespace {

namespace fs = std::filesystem;
using Json = core::json::Value;
using nmhost::HostError;
using nmhost::error_reply;
using nmhost::handle_message;

// Passed to every handle_message call here, so that the timeout and open-app cases finish within
// the test run.
const nmhost::Limits FAST{1, 2, std::chrono::milliseconds(200)};

// ASSERT_EQ in a void helper returns only from this helper, so the calling test continues after a
// failed mkfifo.
void replace_with_fifo(const fs::path& p) {
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Opened in binary mode so that the token's "\r\n" is written byte for byte.
void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A data folder whose agent.json names a fake agent (the scripted host).
class FakeAgent {
 public:
  // mkdtemp fills in the XXXXXX in place, which is why the template is a mutable string; a
  // constructor cannot use ASSERT, so failure aborts. The token is written with a trailing CR LF
  // that the handler must strip, as the Bearer check below shows. The CA file is copied only for
  // TLS, since a plain-HTTP agent needs none.
  explicit FakeAgent(bool tls) : host(tls) {
    std::string tmpl = (fs::temp_directory_path() / "halvesta-nmhost-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    write(dir / "agent.json", R"({"port":)" + std::to_string(host.port()) + R"(,"scheme":")" +
                                  (tls ? "https" : "http") + R"(","pid":1,"agent_version":"1.1.2","started_at":0})");
    write(dir / "native-host.token", "tok-123\r\n");
    if (tls) write(dir / "tls" / "orvik-local-ca.pem", core::read_file(host.ca_file()).value());
  }
  ~FakeAgent() { fs::remove_all(dir); }
  // Passes the folder and FAST, so tests give only the request text.
  Json send(std::string_view request) const { return handle_message(request, dir, FAST); }

  peers::HttpHost host;
  fs::path dir;
};

// The data folder does not exist, so every error before AgentNotRunning must come from checking
// the request alone. The cases show that text after the object is refused, arrays and numbers are
// not objects, a non-string op counts as missing, and op is matched exactly, with no case folding
// or trimming. A valid health request gets as far as agent.json and fails there.
TEST(NmHostRequests, RefusedBeforeTheDataFolderIsTouched) {
  const fs::path nowhere = "/nonexistent/halvesta";
  struct Case {
    std::string_view request;
    HostError want;
  };
  const Case cases[] = {
      {"", HostError::InvalidJson},          {"{\"op\":\"scan\"} x", HostError::InvalidJson},
      {"[1]", HostError::NotAnObject},       {"5", HostError::NotAnObject},
      {"{}", HostError::MissingOp},          {"{\"op\":5}", HostError::MissingOp},
      {"{\"op\":\"Scan\"}", HostError::UnknownOp}, {"{\"op\":\"scan \"}", HostError::UnknownOp},
      {"{\"op\":\"health\"}", HostError::AgentNotRunning},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_message(c.request, nowhere, FAST), error_reply(c.want)) << c.request;
  // The written reply has its keys in sorted order: "error" before "ok".
  EXPECT_EQ(core::json::write(error_reply(HostError::ResponseTooLarge)), R"({"error":"response too large","ok":false})");
  // 200 nested arrays are refused as invalid JSON instead of being parsed.
  std::string deep(200, '[');
  EXPECT_EQ(handle_message(deep + std::string(200, ']'), nowhere, FAST), error_reply(HostError::InvalidJson));
}

// The scripted routes cover a JSON body, 204 without a body, 401, a non-JSON 503 and a redirect.
// The replies show that any HTTP status is passed through with ok true, because ok means the agent
// answered. A JSON body is reparsed and its keys sorted, an empty body becomes null, and a
// non-JSON body stays a string.
TEST(NmHostRequests, ForwardsToTheAgentWithTheToken) {
  FakeAgent agent(false);
  agent.host.routes({{"POST /v1/scan", {{"body", R"({"verdict": "safe",  "a": 1})"}}},
                     {"POST /v1/pause", {{"status", 204}}},
                     {"GET /v1/health", {{"status", 401}, {"body", R"({"error":"missing or invalid bearer token"})"}}},
                     {"GET /v1/status", {{"status", 503}, {"body", "busy"}}},
                     {"GET /v1/policy", {{"status", 307}, {"location", "/v1/elsewhere"}}}});
  EXPECT_EQ(core::json::write(agent.send(R"({"op":"scan","source":"gmail","raw_eml_base64":"QQ=="})")),
            R"({"body":{"a":1,"verdict":"safe"},"ok":true,"status":200})");
  EXPECT_EQ(agent.send(R"({"op":"pause","extra":5})"), (Json{{"ok", true}, {"status", 204}, {"body", nullptr}}));
  EXPECT_EQ(core::json::write(agent.send(R"({"op":"health"})")),
            R"({"body":{"error":"missing or invalid bearer token"},"ok":true,"status":401})");
  EXPECT_EQ(agent.send(R"({"op":"status"})"), (Json{{"ok", true}, {"status", 503}, {"body", "busy"}}));
  EXPECT_EQ(agent.send(R"({"op":"policy"})")["status"], 307);

  const auto requests = agent.host.requests();
  // Five sends and five recorded requests: the host never requested /v1/elsewhere.
  ASSERT_EQ(requests.size(), 5u);  // the 307 was not followed
  EXPECT_EQ(requests[0]["path"], "/v1/scan");
  // The forwarded body is the request without "op", written again with sorted keys.
  EXPECT_EQ(requests[0]["body"], R"({"raw_eml_base64":"QQ==","source":"gmail"})");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[1]["method"], "POST");
  // The "extra" field of the pause request is not forwarded: the POST has an empty body and no
  // content-type header.
  EXPECT_EQ(requests[1]["body"], "");
  EXPECT_FALSE(requests[1]["headers"].contains("content-type"));
  EXPECT_EQ(requests[2]["method"], "GET");
}

// Each case starts from a fresh TLS agent, applies one change and expects one error. Together they
// fix the order of the checks: agent.json and the listener first, then the token, then the CA.
// With both the token and the CA removed, the answer is TokenMissing.
TEST(NmHostRequests, FailuresInTheOrderOfTheChecks) {
  FakeAgent agent(true);
  agent.host.routes({{"GET /v1/health", {{"body", R"({"ok":true})"}}}});
  // Baseline: the unchanged TLS setup answers, so each failure below comes from its own change.
  EXPECT_EQ(agent.send(R"({"op":"health"})"), (Json{{"ok", true}, {"status", 200}, {"body", {{"ok", true}}}}));

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    HostError want;
  };
  // Captured so that the scheme case can write a valid port with only the scheme changed.
  const int port = agent.host.port();
  const Case cases[] = {
      {"scheme in capitals", [&](const fs::path& d) { write(d / "agent.json", R"({"port":)" + std::to_string(port) + R"(,"scheme":"HTTPS"})"); }, HostError::AgentNotRunning},
      {"port 0", [](const fs::path& d) { write(d / "agent.json", R"({"port":0,"scheme":"https"})"); }, HostError::AgentNotRunning},
      {"nobody listening", [](const fs::path& d) { write(d / "agent.json", R"({"port":1,"scheme":"https"})"); }, HostError::AgentNotRunning},
      {"no agent.json", [](const fs::path& d) { fs::remove(d / "agent.json"); }, HostError::AgentNotRunning},
      {"token with a blank", [](const fs::path& d) { write(d / "native-host.token", "tok 123"); }, HostError::TokenMissing},
      {"token of 257 bytes", [](const fs::path& d) { write(d / "native-host.token", std::string(257, 't')); }, HostError::TokenMissing},
      {"no token and no CA", [](const fs::path& d) { fs::remove(d / "native-host.token"); fs::remove(d / "tls" / "orvik-local-ca.pem"); }, HostError::TokenMissing},
      {"no CA", [](const fs::path& d) { fs::remove(d / "tls" / "orvik-local-ca.pem"); }, HostError::CaUnreadable},
      {"CA not PEM", [](const fs::path& d) { write(d / "tls" / "orvik-local-ca.pem", "-----BEGIN CERTIFICATE-----\nxx\n"); }, HostError::CaUnreadable},
      // Files another process swapped for a FIFO or a link to a device are
      // neither waited on nor read.
      {"agent.json a FIFO", [](const fs::path& d) { replace_with_fifo(d / "agent.json"); }, HostError::AgentNotRunning},
      {"token a FIFO", [](const fs::path& d) { replace_with_fifo(d / "native-host.token"); }, HostError::TokenMissing},
      {"token a link to /dev/zero", [](const fs::path& d) { fs::remove(d / "native-host.token"); fs::create_symlink("/dev/zero", d / "native-host.token"); }, HostError::TokenMissing},
      {"CA a FIFO", [](const fs::path& d) { replace_with_fifo(d / "tls" / "orvik-local-ca.pem"); }, HostError::CaUnreadable},
      {"CA a link to /dev/zero", [](const fs::path& d) { fs::remove(d / "tls" / "orvik-local-ca.pem"); fs::create_symlink("/dev/zero", d / "tls" / "orvik-local-ca.pem"); }, HostError::CaUnreadable},
      {"another CA", [](const fs::path& d) {
         // This second host exists only to supply a valid CA that did not sign the agent's
         // certificate, so the TLS connection fails with RequestFailed instead of CaUnreadable.
         peers::HttpHost other(true);
         write(d / "tls" / "orvik-local-ca.pem", core::read_file(other.ca_file()).value());
       }, HostError::RequestFailed},
  };
  for (const auto& c : cases) {
    FakeAgent fresh(true);
    fresh.host.routes({{"GET /v1/health", {{"body", "{}"}}}});
    c.change(fresh.dir);
    EXPECT_EQ(fresh.send(R"({"op":"health"})"), error_reply(c.want)) << c.name;
  }
  // A 257-byte token is refused, a 256-byte one used.
  write(agent.dir / "native-host.token", std::string(256, 't'));
  // The shared agent's token is replaced in place, with no fresh agent, since only the token
  // length changes.
  EXPECT_EQ(agent.send(R"({"op":"health"})")["ok"], true);
}

// exact is a JSON string literal of MAX_ANSWER_BYTES bytes: MAX_ANSWER_BYTES minus 2 letters plus
// two quotes. It is accepted at the limit, while one byte more without a length header is refused
// during reading. A declared Content-Length of 1048577 alone causes refusal even when the body is
// one byte or empty. A delay of 3 on resume exceeds the FAST limits and gives Timeout.
TEST(NmHostRequests, AnswerSizeAndTime) {
  FakeAgent agent(false);
  const std::string exact = "\"" + std::string(nmhost::MAX_ANSWER_BYTES - 2, 'a') + "\"";
  agent.host.routes({{"GET /v1/health", {{"body", "x"}, {"content_length", 1048577}}},
                     {"GET /v1/status", {{"body", std::string(nmhost::MAX_ANSWER_BYTES + 1, 'b')}, {"no_length", true}}},
                     {"GET /v1/policy", {{"body", exact}}},
                     {"POST /v1/pause", {{"body", ""}, {"content_length", 1048577}}},
                     {"POST /v1/resume", {{"delay", 3}}}});
  EXPECT_EQ(agent.send(R"({"op":"health"})"), error_reply(HostError::ResponseTooLarge));
  EXPECT_EQ(agent.send(R"({"op":"status"})"), error_reply(HostError::ResponseTooLarge));
  // The decoded body loses the two quotes, leaving MAX_ANSWER_BYTES minus 2 letters.
  EXPECT_EQ(agent.send(R"({"op":"policy"})")["body"].get<std::string>().size(), nmhost::MAX_ANSWER_BYTES - 2);
  // Declared alone, with no byte of the body sent before the connection closes.
  EXPECT_EQ(agent.send(R"({"op":"pause"})"), error_reply(HostError::ResponseTooLarge));
  EXPECT_EQ(agent.send(R"({"op":"resume"})"), error_reply(HostError::Timeout));
}

// An empty body becomes null and white space around JSON is ignored. Text that is not valid UTF-8
// stays a string, with the bad byte 0xff replaced by U+FFFD, encoded as EF BF BD.
TEST(NmHostRequests, BodyValues) {
  EXPECT_TRUE(nmhost::body_to_value("").is_null());
  EXPECT_EQ(nmhost::body_to_value(" {\"b\":1} "), (Json{{"b", 1}}));
  EXPECT_EQ(nmhost::body_to_value("bad \xff"), Json("bad \xef\xbf\xbd"));
}

// The temporary folder has no show event, so open-app fails with AgentNotRunning, but only after
// at least 150 ms of trying. Once create_show_event exists, a thread waits up to 5 s on it. The
// handler must signal the event and answer ok, and the extra "x" field does not matter.
TEST(NmHostRequests, OpenAppRaisesTheWindowOfTheSameFolder) {
  std::string tmpl = (fs::temp_directory_path() / "halvesta-nmhost-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handle_message(R"({"op":"open-app"})", dir, FAST), error_reply(HostError::AgentNotRunning));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  {
    auto event = paths::create_show_event(dir);
    ASSERT_TRUE(event.ok()) << event.error().message();
    std::thread waiter([&] { EXPECT_TRUE(event->wait(std::chrono::seconds(5)).value()); });
    EXPECT_EQ(handle_message(R"({"op":"open-app","x":1})", dir, FAST),
              (Json{{"ok", true}, {"status", 200}, {"body", {{"ok", true}}}}));
    // The inner scope joins the waiter and drops the event before the folder is removed.
    waiter.join();
  }
  fs::remove_all(dir);
}

}  // namespace
