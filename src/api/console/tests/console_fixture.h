/*
 * Sets up each console test with a manual clock fixed at NOW, shared by the store and the agent
 * state, and a client enrolled as dev1 at the local console. Helpers add scans and feedback, read
 * settings and warnings back, and pick out the console's recorded requests. quiet_console routes
 * the heartbeat and events so a test only has to vary what it checks.
 */
#pragma once
// An agent state over a store in a fresh folder, enrolled with a fake console
// (HTTPS with its own test CA), and the warnings of "api::console" captured.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/console/console_settings.h"
#include "core/log.h"
#include "api/state/state.h"
#include "src/store/tests/store_fixture.h"
#include "store/records.h"
#include "store/scans.h"
#include "store/settings.h"
#include "report/testing/http_client_for_tests.h"
#include "tests/peers/http_host.h"

namespace api::console::testing {

inline std::string hash_of(int i) {
  char buf[65];
  // The number is zero-padded to 64 lower-case hex digits, the shape of a message hash: 255 gives
  // 62 zeros and then "ff".
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

inline store::ScanRow scan_row(int i, int64_t ts) {
  store::ScanRow r;
  // Scan ids follow "scan-<i>", the same ids add_feedback uses, so feedback for i attaches to the
  // scan made with that i.
  r.scan_id = "scan-" + std::to_string(i);
  r.message_hash = hash_of(i);
  r.cache_key = "cache-" + std::to_string(i);
  r.account_hash = "acct";
  r.ts_unix = ts;
  r.sender_domain = "Example.TEST";
  r.label = "suspicious";
  r.malicious_prob = 0.8f;
  r.type_label = "credential_phish";
  r.tactics = {"urgency"};
  r.injection_prob = 0.25f;
  r.bundle_version = "2026.1";
  return r;
}

class ConsoleFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t NOW = 1'800'000'000;

  void SetUp() override {
    auto opened = store::open(dir_.path() / "orvik.db", store::testing::test_key(), clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    policy::Policy p;
    p.mode = policy::PolicyMode::Company;
    p.console_url = console_.url("");
    p.reporting = policy::ReportingLevel::Metadata;
    state_ = std::make_shared<state::AppState>(dir_.path(), p, std::move(*opened), "1.1.2", nullptr, clock_, mono_,
                                               ScanGateLimits{});
    auto log = core::logger("api::console");
    log->sinks().clear();
    // The logger is shared by the whole program, so its sinks are replaced rather than added to.
    // The "%l %v" pattern makes each line "<level> <message>", which is the form warnings()
    // splits.
    log->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    log->set_pattern("%l %v");
    log->set_level(spdlog::level::info);
    client_ = report::new_console_with({console_.url("/"), "dev1", "key1", ""}, http_).value();
  }
  // The sink refers to log_, which is destroyed with the fixture, so the sink must be taken off
  // the shared logger first.
  void TearDown() override { core::logger("api::console")->sinks().clear(); }

  store::Store& s() { return *state_->store; }
  std::filesystem::path db() const { return dir_.path() / "orvik.db"; }
  std::string setting(std::string_view key) {
    auto v = store::get_setting(s(), key);
    return v && *v ? **v : "<none>";
  }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(store::set_setting(s(), key, value)); }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("warning ", 0) == 0) out.push_back(line.substr(8));
    return out;
  }
  // `n` scans from `first`, `age` seconds old.
  void add_scans(int first, int n, int64_t age = 60) {
    for (int i = first; i < first + n; ++i) {
      // Each scan's time is NOW minus age, so the default of 60 makes the scans one minute old by
      // the store's clock.
      auto r = store::record_scan(s(), scan_row(i, static_cast<int64_t>(NOW) - age), "{}");
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  void add_feedback(int first, int n, std::string_view action = "mark_safe") {
    for (int i = first; i < first + n; ++i) {
      auto r = store::add_feedback(s(), "scan-" + std::to_string(i), action, std::string("a private note"));
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  // Requests of one method and path, oldest first.
  std::vector<nlohmann::json> requests_to(std::string_view method, std::string_view path) {
    std::vector<nlohmann::json> out;
    for (auto& r : console_.requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }
  // The heartbeat answers with the policy tag already applied, so the policy
  // step stays quiet unless a test changes that.
  void quiet_console(const nlohmann::json& events_answers = nlohmann::json{{"body", R"({"accepted":1})"}}) {
    set(POLICY_ETAG_SETTING, "e1");
    // The stored tag must match the heartbeat's "e1", or sync_policy would ask for a policy route
    // that is not set up here.
    console_.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"body", R"({"policy_etag":"e1"})"}}},
                     {"POST /api/v1/agents/dev1/events", events_answers}});
  }

  store::testing::TempDir dir_;
  core::ManualClock clock_{NOW};
  core::ManualMonotonicClock mono_;
  peers::HttpHost console_{/*tls=*/true};
  report::SharedHttpClient http_ = report::default_http_client_for_tests(10, console_.ca_file().string());
  std::shared_ptr<state::AppState> state_;
  report::ConsoleClient client_;
  std::ostringstream log_;
};

}  // namespace api::console::testing
