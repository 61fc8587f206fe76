// The agent state: construction, the accessors and their fallbacks when a lock
// is poisoned, thresholds, pause and day starts, and the atomic file writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "api/state/scan_service.h"
#include "core/files.h"
#include "store/scans.h"
#include "store/settings.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::state::testing {
namespace {

using ::testing::HasSubstr;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

policy::Policy company(policy::ReportingLevel reporting) {
  policy::Policy p;
  p.mode = policy::PolicyMode::Company;
  p.console_url = "https://console.example.com";
  p.reporting = reporting;
  return p;
}

// The bundle's thresholds reach the effective policy only when the policy has none of its own and
// the pair is usable. Equal values (0.5, 0.5) are refused, as are a suspicious value above the
// dangerous one (0.8, 0.2), a NaN, and values outside 0..1 (-0.1 and 1.5). The policy's own pair
// always wins, even over a NaN bundle.
TEST_F(StateTest, EffectiveThresholdsTakeTheBundlesOnlyWhenUsableAndThePolicyHasNone) {
  struct Case {
    infer::Thresholds bundle;
    std::optional<infer::Thresholds> own;
    std::optional<infer::Thresholds> expected;
  };
  const Case cases[] = {
      {{0.2, 0.8}, std::nullopt, infer::Thresholds{0.2, 0.8}},
      {{0.5, 0.5}, std::nullopt, std::nullopt},
      {{0.8, 0.2}, std::nullopt, std::nullopt},
      {{NaN, 0.8}, std::nullopt, std::nullopt},
      {{-0.1, 0.5}, std::nullopt, std::nullopt},
      {{0.3, 1.5}, std::nullopt, std::nullopt},
      {{0.2, 0.8}, infer::Thresholds{0.4, 0.9}, infer::Thresholds{0.4, 0.9}},
      {{NaN, NaN}, infer::Thresholds{0.4, 0.9}, infer::Thresholds{0.4, 0.9}},
  };
  // Each case sets the policy before replacing the model, so effective_policy combines the two. A
  // failure prints the bundle pair that caused it.
  for (const Case& c : cases) {
    policy::Policy p;
    p.thresholds = c.own;
    ASSERT_TRUE(set_policy(st(), p));
    use_model({.thresholds = c.bundle});
    EXPECT_EQ(effective_policy(st()).thresholds, c.expected) << c.bundle.suspicious << " " << c.bundle.dangerous;
  }
}

// With no model loaded, nothing is merged in, so the effective policy is exactly the default
// policy.
TEST_F(StateTest, WithoutAModelTheEffectivePolicyIsThePolicy) {
  EXPECT_FALSE(model_loaded(st()));
  EXPECT_EQ(bundle_version(st()), "");
  EXPECT_EQ(effective_policy(st()), policy::Policy{});
}

// The wall clock stands at T0. A state is paused only while now is strictly before paused_until,
// so T0 itself, T0 - 1 and 0 all count as not paused. pause() sets the deadline one hour (3600 s)
// after now.
TEST_F(StateTest, PauseEndsAtItsDeadlineSecond) {
  struct Case {
    uint64_t paused_until;
    bool paused;
  };
  for (const Case& c : {Case{T0, false}, Case{T0 + 1, true}, Case{0, false}, Case{T0 - 1, false}}) {
    st().paused_until = c.paused_until;
    EXPECT_EQ(is_paused(st()), c.paused) << c.paused_until;
  }
  pause(st());
  EXPECT_EQ(st().paused_until.load(), T0 + 3600);
  resume(st());
  EXPECT_FALSE(is_paused(st()));
}

// Results round down to a multiple of 86 400, even for negative times. So -1 goes to -86 400
// rather than 0, and -86 401 goes to -172 800.
TEST(UtcDayStart, GoesToTheEarlierMidnight) {
  const std::pair<int64_t, int64_t> cases[] = {
      {86'399, 0}, {86'400, 86'400}, {-1, -86'400}, {0, 0}, {-86'400, -86'400}, {-86'401, -172'800}};
  for (auto [t, start] : cases) EXPECT_EQ(utc_day_start(t), start) << t;
}

// day_start_of goes through the installed function: t - 5 at 100 gives 95.
TEST_F(StateTest, DayStartFunctionIsReplaceable) {
  set_day_start(st(), [](int64_t t) { return t - 5; });
  EXPECT_EQ(day_start_of(st(), 100), 95);
}

// Stores a scan with this trigger at this time, under a message of its own.
void store_scan(store::Store& s, const std::string& trigger, int64_t ts, const std::string& id) {
  // Hash and cache key are derived from the id, so every stored scan counts as a different
  // message. ASSERT_TRUE in this void helper returns only from the helper, not from the calling
  // test.
  store::ScanRow row;
  row.scan_id = id;
  row.message_hash = "hash-" + id;
  row.cache_key = "key-" + id;
  row.ts_unix = ts;
  row.label = "safe";
  row.scan_trigger = trigger;
  ASSERT_TRUE(store::record_scan(s, row, "{}"));
}

// On reopening a store, an unset native-host last check is filled from list-trigger scans: last is
// the latest list scan, first is the earliest, and open scans are ignored. An existing last value
// blocks the whole carry-over, so first stays unset. An existing first value is kept while last is
// filled in.
TEST_F(StateTest, CarriesTheNativeHostsChecksOverFromOlderStores) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> scans;
    std::optional<std::string> last_before, first_before;
    std::optional<std::string> last_after, first_after;
  };
  const Case cases[] = {
      {"already set", {{"list", 100}, {"list", 200}}, "7", std::nullopt, "7", std::nullopt},
      {"from list scans", {{"list", 100}, {"list", 200}, {"open", 300}}, std::nullopt, std::nullopt, "200", "100"},
      {"first kept", {{"list", 100}, {"list", 200}}, std::nullopt, "50", "200", "50"},
      {"only open scans", {{"open", 100}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so the second state reopens exactly the store the first one
    // wrote.
    TempDir dir;
    AppStateConfig cfg = config();
    cfg.data_dir = dir.path() / "data";
    {
      auto first = new_app_state(cfg);
      ASSERT_TRUE(first);
      store::Store& s = *(*first)->store;
      for (const auto& [trigger, ts] : c.scans) store_scan(s, trigger, ts, "s" + std::to_string(n++));
      // The first construction may have written these settings already. Both are cleared so the
      // reopen sees only what the case sets.
      ASSERT_TRUE(store::delete_setting(s, "last_check.native-host"));
      ASSERT_TRUE(store::delete_setting(s, "first_check.native-host"));
      if (c.last_before) { ASSERT_TRUE(store::set_setting(s, "last_check.native-host", *c.last_before)); }
      if (c.first_before) { ASSERT_TRUE(store::set_setting(s, "first_check.native-host", *c.first_before)); }
    }
    // The inner block has destroyed the first state. This second construction over the same folder
    // is the one that carries the checks over.
    auto again = new_app_state(cfg);
    ASSERT_TRUE(again);
    store::Store& s = *(*again)->store;
    EXPECT_EQ(*store::get_setting(s, "last_check.native-host"), c.last_after);
    EXPECT_EQ(*store::get_setting(s, "first_check.native-host"), c.first_after);
  }
}

// Thresholds of 0.9 and 0.1 put suspicious above dangerous and are refused with a message naming
// the policy. A data folder under a regular file cannot be created, and the error names the path
// it tried to create.
TEST_F(StateTest, ConstructionFailsOnAnInvalidPolicyOrAnUncreatableFolder) {
  AppStateConfig bad = config();
  bad.policy.thresholds = infer::Thresholds{0.9, 0.1};
  auto made = new_app_state(bad);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("policy"));

  ASSERT_TRUE(core::write_file_atomic(dir_.path() / "file", "x"));
  AppStateConfig blocked = config();
  blocked.data_dir = dir_.path() / "file" / "data";
  made = new_app_state(blocked);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("create " + blocked.data_dir.string()));
}

// A missing bundle folder does not fail construction: the state logs an error and runs without a
// model. Scans then fail with NoModel.
TEST_F(StateTest, ABundleThatDoesNotLoadLeavesTheStateWithoutAModel) {
  AppStateConfig c = config();
  c.bundle_dir = dir_.path() / "no-such-bundle";
  build(c);
  EXPECT_FALSE(model_loaded(st()));
  EXPECT_EQ(bundle_version(st()), "");
  EXPECT_TRUE(logged("error: model bundle " + c.bundle_dir->string() + " not loaded, running without a model: "));
  auto scanned = run_scan(st(), message(), "", "open", "test");
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind, ScanError::Kind::NoModel);
  EXPECT_EQ(scanned.error().message(), "model not loaded");
}

// Under MetadataAndReports the scan holds its message in the ring. The refused policy (equal
// thresholds) changes nothing: the mode stays Company and the held message survives.
TEST_F(StateTest, SetPolicyRefusesAnInvalidPolicyAndKeepsRingAndPolicy) {
  ASSERT_TRUE(set_policy(st(), company(policy::ReportingLevel::MetadataAndReports)));
  use_model();
  auto scanned = run_scan(st(), message(), "", "open", "test");
  ASSERT_TRUE(scanned);
  const std::string id = (*scanned)["scan_id"];

  policy::Policy bad;
  bad.thresholds = infer::Thresholds{0.5, 0.5};
  EXPECT_FALSE(set_policy(st(), bad));
  EXPECT_EQ(policy(st()).mode, policy::PolicyMode::Company);
  EXPECT_NE(held_message(st(), id), nullptr);
}

// Only staying at MetadataAndReports keeps a held message; Metadata, Off and the default policy
// each empty the ring. Every round switches reports back on and scans under a new message id.
TEST_F(StateTest, SwitchingAwayFromReportsEmptiesTheRing) {
  struct Case {
    policy::Policy next;
    bool kept;
  };
  const Case cases[] = {
      {company(policy::ReportingLevel::MetadataAndReports), true},
      {company(policy::ReportingLevel::Metadata), false},
      {company(policy::ReportingLevel::Off), false},
      {policy::Policy{}, false},
  };
  use_model();
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(set_policy(st(), company(policy::ReportingLevel::MetadataAndReports)));
    auto scanned = run_scan(st(), message("a@example.org", "", "body", "id" + std::to_string(n++)), "", "open", "");
    ASSERT_TRUE(scanned);
    const std::string id = (*scanned)["scan_id"];
    ASSERT_TRUE(set_policy(st(), c.next));
    EXPECT_EQ(held_message(st(), id) != nullptr, c.kept);
  }
}

// A hold racing a switch away from reports never leaves a message behind it.
TEST_F(StateTest, AHoldRacingAPolicySwitchDoesNotOutliveIt) {
  // The 2000 rounds give the thread many interleavings. If the hold lands first, the switch must
  // empty the ring; if it lands after, it must see reports already off.
  const core::json::Value result = {{"scan_id", "s"}};
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(set_policy(st(), company(policy::ReportingLevel::MetadataAndReports)));
    std::thread holder([&] { hold_message(st(), "raw", result); });
    ASSERT_TRUE(set_policy(st(), policy::Policy{}));
    holder.join();
    ASSERT_EQ(held_message(st(), "s"), nullptr) << "iteration " << i;
  }
}

// The fake model's delay blocks the scan inside the model until go is set. The model is replaced
// meanwhile, so the scan must finish with the model it started with while bundle_version already
// reports the new one.
TEST_F(StateTest, ReplacingTheModelLeavesAScanInFlightWithItsOwn) {
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  use_model({.bundle_version = "old", .delay = [&] {
               started.set_value();
               go_future.wait();
               return std::chrono::nanoseconds(0);
             }});
  auto scan = std::async(std::launch::async, [&] { return run_scan(st(), message(), "", "open", ""); });
  started.get_future().wait();
  use_model({.bundle_version = "new"});
  EXPECT_EQ(bundle_version(st()), "new");
  // Releasing the scan only after the replacement makes the race certain rather than likely.
  go.set_value();
  auto result = scan.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ((*result)["model"]["bundle_version"], "old");
}

TEST_F(StateTest, PoisonedPolicyLockReadsTheDefaultAndRefusesWrites) {
  policy::Policy p;
  p.injection_threshold = 0.9;
  ASSERT_TRUE(set_policy(st(), p));
  poison(st().policy);
  EXPECT_EQ(policy(st()), policy::Policy{});
  auto set = set_policy(st(), p);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "policy lock");
}

// Every reader treats a poisoned model lock as no model: nothing loaded, no version, no bundle
// thresholds, and scans fail with NoModel. Replacing the model fails with "model lock".
TEST_F(StateTest, PoisonedModelLockLooksLikeNoModel) {
  use_model({.thresholds = {0.2, 0.8}});
  poison(st().model);
  EXPECT_FALSE(model_loaded(st()));
  EXPECT_EQ(bundle_version(st()), "");
  EXPECT_EQ(effective_policy(st()).thresholds, std::nullopt);
  auto scanned = run_scan(st(), message(), "", "open", "");
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().kind, ScanError::Kind::NoModel);
  auto replaced = replace_model(st(), fake_model());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "model lock");
}

// A poisoned ring does not fail the scan; it simply holds nothing. A policy switch that would
// empty the ring still succeeds.
TEST_F(StateTest, PoisonedRingHoldsNothingAndDoesNotStopPolicyChanges) {
  ASSERT_TRUE(set_policy(st(), company(policy::ReportingLevel::MetadataAndReports)));
  use_model();
  poison(st().held);
  auto scanned = run_scan(st(), message(), "", "open", "");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(held_message(st(), (*scanned)["scan_id"].get<std::string>()), nullptr);
  EXPECT_TRUE(set_policy(st(), policy::Policy{}));
}

// With the lock poisoned, day_start_of falls back to UTC midnight (86 401 gives 86 400). A later
// set_day_start does not take effect either.
TEST_F(StateTest, PoisonedDayStartLockUsesUtcMidnight) {
  set_day_start(st(), [](int64_t t) { return t - 5; });
  poison(st().day_start);
  EXPECT_EQ(day_start_of(st(), 86'401), 86'400);
  set_day_start(st(), [](int64_t) { return int64_t{0}; });
  EXPECT_EQ(day_start_of(st(), 86'401), 86'400);
}

// A code is still returned (six characters) but it is never armed. It is not current, retiring it
// does nothing, and checking it gives an Internal error "pairing lock" rather than a mismatch.
TEST_F(StateTest, PoisonedPairingLockFailsChecksAndArmsNothing) {
  poison(st().pairing);
  const std::string code = new_pairing_code(st(), std::chrono::seconds(120));
  EXPECT_EQ(code.size(), 6u);
  EXPECT_FALSE(pairing_code_current(st(), code));
  retire_pairing_code(st(), code);
  auto checked = check_pairing_code(st(), code, "outlook-addin", "c1");
  ASSERT_TRUE(std::holds_alternative<PairingError>(checked));
  const auto& e = std::get<PairingError>(checked);
  EXPECT_EQ(e.kind, PairingError::Kind::Internal);
  EXPECT_EQ(e.error.message(), "pairing lock");
}

}  // namespace
}  // namespace api::state::testing
