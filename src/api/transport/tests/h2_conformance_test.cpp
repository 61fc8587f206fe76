// The HTTP/2 conformance suite (the h2spec tool) against the server, over h2c and TLS. The
// cases allowed to fail are those the reference server (nghttpd) fails too, and
// on h2c the invalid preface, which reads as HTTP/1.1 on a port that takes both.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "api/transport/tests/wire_fixture.h"

namespace api::testing {
namespace {

std::filesystem::path h2spec_path() {
  if (const char* env = std::getenv("HALVESTA_H2SPEC")) return env;
  return std::filesystem::path(HALVESTA_SOURCE_DIR) / ".deps" / "h2spec" / "bin" / "h2spec";
}

// The failed cases of h2spec's report, as "<group>/<section>/<case>": the group
// is "generic", "http2" or "hpack" after the heading that holds the section.
std::set<std::string> failed_cases(const std::string& report) {
  std::set<std::string> failed;
  std::istringstream in(report);
  std::string line, group, section;
  bool in_failures = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Failures:")) {
      in_failures = true;
      continue;
    }
    if (!in_failures || line.empty()) continue;
    if (line[0] != ' ') {
      if (line.starts_with("Finished")) break;
      group = line.starts_with("Generic") ? "generic" : line.starts_with("HPACK") ? "hpack" : "http2";
      continue;
    }
    auto text = line.substr(line.find_first_not_of(' '));
    if (auto mark = text.find("× "); mark == 0) {
      auto number = text.substr(std::string_view("× ").size());
      failed.insert(group + "/" + section + "/" + number.substr(0, number.find(':')));
    } else if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
      section = text.substr(0, text.find(' '));
      if (section.ends_with('.')) section.pop_back();
    }
  }
  return failed;
}

class H2specTest : public ::testing::TestWithParam<bool> {};

TEST_P(H2specTest, FailsOnlyWhatTheReferenceServerFails) {
  bool tls = GetParam();
  auto h2spec = h2spec_path();
  ASSERT_TRUE(std::filesystem::exists(h2spec)) << h2spec << " is missing: run scripts/install-deps";
  Runtime runtime{2, 2};
  TempDir dir;
  WireServer server(runtime, tls ? std::optional<std::filesystem::path>(dir.path() / "tls") : std::nullopt);
  auto run = run_command(h2spec.string() + " -h 127.0.0.1 -p " + std::to_string(server.port) + " -o 5" +
                         (tls ? " -t -k" : "") + " 2>&1");
  ASSERT_NE(run.out.find(" tests, "), std::string::npos) << run.out;
  std::set<std::string> allowed = {"http2/5.1.1/2"};
  if (!tls) allowed.insert("http2/3.5/2");
  auto failed = failed_cases(run.out);
  // Every failure that the summary counts was read.
  auto summary = run.out.rfind(" failed");
  ASSERT_NE(summary, std::string::npos) << run.out;
  auto count_start = run.out.find_last_of(' ', summary - 1) + 1;
  EXPECT_EQ(std::to_string(failed.size()), run.out.substr(count_start, summary - count_start)) << run.out;
  for (const auto& id : failed) EXPECT_TRUE(allowed.contains(id)) << id << " failed\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(Transports, H2specTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "H2c"; });

TEST(H2specReportTest, ReadsTheFailedCases) {
  const std::string report = R"(Generic tests for HTTP/2 server
  1. Starting HTTP/2
    ✔ 1: Sends a client connection preface

Failures: 

Generic tests for HTTP/2 server
  3. Frame Definitions
    3.5. HTTP/2 Connection Preface
      × 2: Sends invalid connection preface
        -> Expected: GOAWAY Frame
           Actual: HTTP/1.1 400

Hypertext Transfer Protocol Version 2 (HTTP/2)
  5. Streams and Multiplexing
    5.1. Stream States
      5.1.1. Stream Identifiers
        × 2: Sends stream identifier that is numerically smaller than previous
          -> Expected: GOAWAY Frame (Error Code: PROTOCOL_ERROR)
    5.4.1. Connection Error Handling
      × 1: Sends an invalid PING frame for connection close

Finished in 2.0907 seconds
145 tests, 142 passed, 0 skipped, 3 failed
)";
  EXPECT_EQ(failed_cases(report),
            (std::set<std::string>{"generic/3.5/2", "http2/5.1.1/2", "http2/5.4.1/1"}));
}

}  // namespace
}  // namespace api::testing
