#pragma once
// An agent state over a store in a fresh folder, with clocks the test moves, a
// fake model, and the log lines of "api::state" collected for assertions.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/state/testing/fake_model.h"
#include "api/state/state.h"
#include "src/store/tests/store_fixture.h"

namespace api::state::testing {

using store::testing::TempDir;

// Log lines of one target, as "level: text".
class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The sink of the logger of `target`, registered once per test program.
inline std::shared_ptr<CollectingSink> collecting_log(const std::string& target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<CollectingSink>> sinks;
  std::lock_guard lock(mutex);
  std::shared_ptr<CollectingSink>& sink = sinks[target];
  if (!sink) {
    sink = std::make_shared<CollectingSink>();
    auto logger = std::make_shared<spdlog::logger>(target, sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  return sink;
}

inline std::shared_ptr<CollectingSink> state_log() { return collecting_log("api::state"); }

inline bool logged(const std::string& part) {
  for (const auto& line : state_log()->lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

inline constexpr uint64_t T0 = 1'700'000'000;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_log()->clear();
    build();
  }

  AppStateConfig config() {
    AppStateConfig c(store::testing::test_key());
    c.data_dir = data_dir();
    c.agent_version = "1.1.2";
    c.wall_clock = &wall_;
    c.monotonic_clock = &mono_;
    c.scan_limits = limits_;
    return c;
  }
  void build() { build(config()); }
  // A new state over a new, empty data folder.
  void fresh() {
    ++generation_;
    build();
  }
  std::filesystem::path data_dir() const { return dir_.path() / ("data" + std::to_string(generation_)); }
  void build(AppStateConfig c) {
    state_.reset();
    auto made = new_app_state(std::move(c));
    ASSERT_TRUE(made) << made.error().message();
    state_ = std::move(*made);
  }
  void use_model(FakeModelOptions options = {}) {
    auto replaced = replace_model(*state_, fake_model(std::move(options)));
    ASSERT_TRUE(replaced) << replaced.error().message();
  }
  std::filesystem::path db_path() const { return data_dir() / "orvik.db"; }
  AppState& st() { return *state_; }

  TempDir dir_;
  core::ManualClock wall_{T0};
  core::ManualMonotonicClock mono_;
  ScanGateLimits limits_;
  int generation_ = 0;
  std::shared_ptr<AppState> state_;
};

// Leaves a lock poisoned, as an operation that failed while holding it would.
template <class Lock>
void poison(Lock& lock) {
  try {
    if constexpr (requires { lock.write(); }) {
      auto guard = lock.write();
      throw 1;
    } else {
      auto guard = lock.lock();
      throw 1;
    }
  } catch (int) {
  }
}

// A small message; `auth` is an Authentication-Results value, none when empty.
inline std::string message(const std::string& from = "Ann <ann@example.org>", const std::string& auth = "",
                           const std::string& body = "Hello, see you tomorrow.", const std::string& id = "m1") {
  std::string m = "From: " + from + "\r\nTo: you@example.net\r\nSubject: hi\r\nMessage-ID: <" + id + "@example.org>\r\n";
  if (!auth.empty()) m += "Authentication-Results: mx; " + auth + "\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
  return m;
}

}  // namespace api::state::testing
