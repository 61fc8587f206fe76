// The refresh rules of the shell's loop over a real agent state: which
// refresh a pass makes, the snapshot with its warnings, the notice, the
// onboarding, the push and the wake.
#include <gtest/gtest.h>

#include "api/state/client_checks.h"
#include "api/state/pairing.h"
#include "app_model/app_refresh.h"
#include "app_model/app_time.h"
#include "app_model/app_tray_status.h"
#include "src/api/state/tests/state_fixture.h"
#include "store/records.h"
#include "store/scans.h"
#include "store/settings.h"
#include "tz_scope.h"

namespace halvesta_agent::app_model {
namespace {

using namespace std::chrono_literals;
using api::state::testing::StateTest;
using api::state::testing::T0;
using testing::TzScope;

// refresh_kind gets the pass's facts, whether a pairing code is on screen, the time of the last
// full refresh and now. A command, a change or a show request gives Full even while hidden, and a
// hidden timer wake gives None. A visible timer wake without a code is Full on every tick. With a
// code it only counts down until the last full refresh is 60 s old: 59 s gives Countdown and 60 s
// gives Full.
TEST(RefreshKindRule, HiddenIdleIsTrayOnlyAndACodeCountsDownForAMinute) {
  const core::Instant now{std::chrono::hours(1000)};
  // Both are plain timer wakes that differ only in visibility, so each case can add its own flags
  // beside them.
  PassFacts idle{.timer_wake = true, .visible = true};
  PassFacts hidden{.timer_wake = true, .visible = false};
  struct Case {
    const char* name;
    PassFacts pass;
    bool pairing;
    // Time of the last full refresh. Empty means there has never been one, which gives Full even
    // with a code on screen. A time after now still counts down, so the age is not read as large.
    std::optional<core::Instant> last;
    RefreshKind kind;
  };
  const Case cases[] = {
      {"hidden, nothing happened", hidden, true, now - 1s, RefreshKind::None},
      {"hidden, a command", {.command = true}, false, now, RefreshKind::Full},
      {"hidden, changed", {.changed = true}, false, now, RefreshKind::Full},
      {"hidden, a show request", {.show_request = true}, false, now, RefreshKind::Full},
      {"visible timer, no code", idle, false, now - 1s, RefreshKind::Full},
      {"visible timer, code, 59 s", idle, true, now - 59s, RefreshKind::Countdown},
      {"visible timer, code, 60 s", idle, true, now - 60s, RefreshKind::Full},
      {"visible timer, code, refresh in the future", idle, true, now + 5s, RefreshKind::Countdown},
      {"visible timer, code, never refreshed", idle, true, std::nullopt, RefreshKind::Full},
      {"visible command with a code", {.timer_wake = true, .command = true, .visible = true}, true, now,
       RefreshKind::Full},
  };
  // The case name is streamed into each failure so a broken row can be found.
  for (const auto& c : cases) EXPECT_EQ(refresh_kind(c.pass, c.pairing, c.last, now), c.kind) << c.name;
}

// next_wake_delay takes the earliest due event and caps the delay at 60 s. A visible code wakes
// every 1000 ms, which beats a pause 5 s away. A hidden code gets no per-second wake. Anything due
// now, or already past, waits 100 ms instead of zero.
TEST(WakeRule, EverySecondForAVisibleCodeElseAtMostSixtySeconds) {
  // Pause deadlines are wall seconds measured against now. Notice deadlines are monotonic instants
  // measured against mono.
  const core::Instant mono{std::chrono::hours(1000)};
  const uint64_t now = T0;
  struct Case {
    const char* name;
    WakeFacts facts;
    std::chrono::milliseconds delay;
  };
  // Worked numbers: a pause 30 s away gives 30'000 ms, and a pause an hour away is capped at
  // 60'000 ms. A notice at +20 ms is raised to the 100 ms floor. A notice at +2'500'100 us rounds
  // up to 2'501 ms. A pause at +10 s and a notice at +4 s give 4'000 ms. A pause deadline of
  // UINT64_MAX still yields the cap, so the subtraction does not wrap.
  const Case cases[] = {
      {"visible code", {.pairing_on_display = true, .visible = true, .now = now, .pause_deadline = now + 5,
                        .monotonic_now = mono}, 1000ms},
      {"hidden code", {.pairing_on_display = true, .now = now, .monotonic_now = mono}, 60'000ms},
      {"idle", {.visible = true, .now = now, .monotonic_now = mono}, 60'000ms},
      {"pause of an hour", {.now = now, .pause_deadline = now + 3'600, .monotonic_now = mono}, 60'000ms},
      {"pause ends in 30 s", {.now = now, .pause_deadline = now + 30, .monotonic_now = mono}, 30'000ms},
      {"pause deadline reached", {.now = now, .pause_deadline = now, .monotonic_now = mono}, 100ms},
      {"notice 6 s", {.now = now, .toast_deadline = mono + 6s, .monotonic_now = mono}, 6'000ms},
      {"notice nearly over", {.now = now, .toast_deadline = mono + 20ms, .monotonic_now = mono}, 100ms},
      {"notice over", {.now = now, .toast_deadline = mono - 1s, .monotonic_now = mono}, 100ms},
      {"notice rounds up", {.now = now, .toast_deadline = mono + 2'500'100us, .monotonic_now = mono}, 2'501ms},
      {"the earlier of both", {.now = now, .pause_deadline = now + 10, .toast_deadline = mono + 4s,
                               .monotonic_now = mono}, 4'000ms},
      {"a far pause deadline", {.now = now, .pause_deadline = UINT64_MAX, .monotonic_now = mono}, 60'000ms},
  };
  // Each delay is compared in milliseconds, so an off-by-one rounding shows up directly.
  for (const auto& c : cases) EXPECT_EQ(next_wake_delay(c.facts), c.delay) << c.name;
}

// console_host drops the scheme, then cuts at the first path, query or fragment mark. It keeps a
// port and trims leading spaces. A bare scheme leaves an empty host.
TEST(ConsoleHost, AddressCutToItsHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://console.example.com/org/1", "console.example.com"},
      {"https://console.example.com:8443?x#y", "console.example.com:8443"},
      {"console.example.com/path", "console.example.com"},
      {"https://", ""},
      {"  https://a.example#", "a.example"},
  };
  for (auto [address, host] : cases) EXPECT_EQ(console_host(address), host) << address;
}

// Runs refresh over a real agent state and store from StateTest. Each test reads the model_ kept
// between passes and env_'s callbacks.
class Refresh : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // The model reports bundle version 2.0.0. That is the text the model notice carries in the
    // tests below.
    use_model({.bundle_version = "2.0.0"});
  }
  // Wall time in unix seconds from the fixture's wall_ clock. wall_ moves only when a test
  // advances it.
  uint64_t now() const { return wall_.now_unix(); }
  // Records one scan row through the store so that counts, providers and day bars have real data
  // behind them.
  void email(const std::string& hash, int64_t ts, const std::string& label, const std::string& provider = "gmail") {
    store::ScanRow row;
    // The id joins hash and time, so the same hash on two days gives two distinct rows.
    row.scan_id = "id-" + hash + "-" + std::to_string(ts);
    row.message_hash = hash;
    row.cache_key = "k" + hash;
    row.ts_unix = ts;
    row.label = label;
    row.provider = provider;
    // Every row takes 40 ms, which is why the typical scan time reads 40.
    row.total_ms = 40;
    // The ASSERT only returns from this helper, not from the calling test.
    ASSERT_TRUE(store::record_scan(*st().store, row, "{}"));
  }
  void pair_client(const std::string& id, const std::string& kind) {
    // The client is stored as paired 100 s before now, and no check-in is recorded for it.
    ASSERT_TRUE(store::upsert_client(*st().store, id, kind, "hash-" + id, static_cast<int64_t>(now()) - 100));
  }
  // Each pass uses the fixture's current wall time and shares model_ with the passes before it.
  RefreshOutcome pass(PassFacts facts) { return refresh(model_, st(), facts, now(), env_); }

  // Day windows and local midnights in these tests follow the Berlin zone set here for the
  // fixture's lifetime.
  TzScope berlin_{"Europe/Berlin"};
  RefreshModel model_;
  // Counts calls to env_'s first callback, so a test can prove a pass never asked whether the host
  // is registered.
  int registered_reads_ = 0;
  // The lambda reads registered_ through this at call time, so tests can flip it between passes.
  RefreshEnv env_{[this] {
                    ++registered_reads_;
                    return registered_;
                  },
                  [] { return true; }};
  bool registered_ = true;
};

TEST_F(Refresh, SnapshotReadsTheStateAndTheStore) {
  // Today's local midnight. Rows a and b fall today and row c falls the day before.
  const int64_t today = local_midnight(static_cast<int64_t>(now()));
  email("a", today + 10, "safe");
  email("b", today + 20, "dangerous", "outlook-web");
  email("c", today - 86'400, "suspicious", "aol");
  pair_client("c-1", "outlook-addin");
  // A native host check sets both the first and the last extension check to now.
  api::state::record_client_check(st(), api::state::NATIVE_HOST_CLIENT);
  ASSERT_TRUE(store::set_setting(*st().store, THEME_SETTING, "dark"));
  auto policy = api::state::policy(st());
  policy.console_url = "https://console.example.com/x";
  ASSERT_TRUE(api::state::set_policy(st(), policy));
  // Pausing stores a deadline one hour ahead, now + 3'600.
  api::state::pause(st());

  SnapshotInputs in{.now = now(), .pairing = PairingShown{"123456", static_cast<int64_t>(now()) + 120},
                    .native_host_registered = true, .onboarding_done = true, .toast = "2.0.0",
                    .update = {UpdateShown::State::Current, ""}, .autostart = true, .page = Page::Activity};
  FilledSnapshot filled = fill_snapshot(st(), in);
  const ShellSnapshot& s = filled.snapshot;
  EXPECT_TRUE(filled.warnings.empty());
  EXPECT_EQ(s.paused_until, now() + 3'600);
  EXPECT_EQ(s.model->version, "2.0.0");
  EXPECT_EQ(s.extension_last_check, static_cast<int64_t>(now()));
  EXPECT_EQ(s.extension_first_check, static_cast<int64_t>(now()));
  // The add-in was paired but never checked in, so it has no last check.
  EXPECT_EQ(s.outlook_last_check, std::nullopt);
  // Only a and b are today. Of those, only the dangerous row counts as flagged.
  EXPECT_EQ(s.today_checked, 2u);
  EXPECT_EQ(s.today_flagged, 1u);
  ASSERT_EQ(s.day_counts.size(), 14u);
  // Index 13 is today and 12 is yesterday. Yesterday's suspicious row counts as flagged, giving
  // {1, 1}.
  EXPECT_EQ(s.day_counts[12], (store::DayCount{1, 1}));
  EXPECT_EQ(s.day_counts[13], (store::DayCount{2, 1}));
  EXPECT_EQ(s.totals.all, 3u);
  EXPECT_EQ(s.providers.size(), 3u);
  ASSERT_EQ(s.clients.size(), 1u);
  // With 3 scans the next milestone is 100.
  EXPECT_EQ(s.milestones.next, 100u);
  EXPECT_EQ(s.typical_scan_ms, 40u);
  EXPECT_EQ(s.agent_version, "1.1.2");
  // The console address is cut to its host. The second field stays empty here.
  EXPECT_EQ(s.console, (ConsoleShown{"console.example.com", ""}));
  EXPECT_EQ(s.theme, Theme::Dark);
  EXPECT_EQ(s.page, Page::Activity);
  EXPECT_EQ(s.toast, "2.0.0");
  EXPECT_TRUE(s.autostart);
  // A live pairing code decides the view state even while paused.
  EXPECT_EQ(build_view(s).state, "pairing");

  api::state::resume(st());
  // Resuming clears paused_until.
  EXPECT_FALSE(fill_snapshot(st(), in).snapshot.paused_until);
}

// Dropping the tables makes each store read fail. The snapshot then carries defaults, and each
// failure adds one warning.
TEST_F(Refresh, FailedStoreReadsGiveDefaultsAndOneWarningEach) {
  email("a", static_cast<int64_t>(now()), "dangerous");
  pair_client("c-1", "outlook-addin");
  // The totals and the provider table come from counter tables kept beside the rows.
  store::testing::raw_exec(db_path(),
                           "DROP TABLE emails; DROP TABLE clients; DROP TABLE scans; DROP TABLE email_label_counts; "
                           "DROP TABLE provider_counts");
  FilledSnapshot filled = fill_snapshot(st(), {.now = now()});
  // There is one warning per failed read, in a fixed order. Each one starts with "app: ", then the
  // read's label and ": ".
  ASSERT_EQ(filled.warnings.size(), 6u);
  const char* labels[] = {"today's emails", "the 14 days", "the totals", "the mail clients", "the paired clients",
                          "the milestones"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(filled.warnings[i].starts_with(std::string("app: ") + labels[i] + ": ")) << filled.warnings[i];
  }
  const ShellSnapshot& s = filled.snapshot;
  // Each failed read leaves its part at the default: zero, empty or unset.
  EXPECT_EQ(s.today_checked, 0u);
  EXPECT_TRUE(s.day_counts.empty());
  EXPECT_EQ(s.totals, store::LabelTotals{});
  EXPECT_TRUE(s.providers.empty());
  EXPECT_TRUE(s.clients.empty());
  EXPECT_FALSE(s.milestones.next);
  EXPECT_FALSE(s.typical_scan_ms);
  View v = build_view(s);
  // The view still draws 14 bars from an empty day list.
  EXPECT_EQ(v.bars.size(), 14u);
  EXPECT_EQ(v.fields["checked-total"], "0");
  // With no next milestone the progress text falls back to the fixed 50,000 wording.
  EXPECT_EQ(v.fields["milestone-progress"], "50,000 emails checked");
}

// Hidden timer passes do nothing. With a code shown, visible timer passes only update the
// countdown until a minute has passed since the last full refresh.
TEST_F(Refresh, HiddenIdlePassesBuildNothingAndACodeOnlyCountsDown) {
  // A hidden idle pass builds no view and does not call the registration callback.
  EXPECT_EQ(pass({.timer_wake = true}).kind, RefreshKind::None);
  EXPECT_FALSE(model_.view);
  EXPECT_EQ(registered_reads_, 0);

  EXPECT_EQ(pass({.show_request = true, .visible = true}).kind, RefreshKind::Full);
  ASSERT_TRUE(model_.view);
  // Without a pairing code the countdown field is empty.
  EXPECT_EQ(model_.view->fields["expires"], "");

  model_.pairing = PairingShown{"123456", static_cast<int64_t>(now()) + 120};
  EXPECT_EQ(pass({.command = true, .visible = true}).kind, RefreshKind::Full);
  // The code expires 120 s after now, shown as 2:00.
  EXPECT_EQ(model_.view->fields["expires"], "2:00");
  // Remembers the read count so the countdown passes can be shown to add none.
  const int reads = registered_reads_;
  // The countdown reads nothing: a broken store goes unnoticed.
  store::testing::raw_exec(db_path(), "DROP TABLE emails; DROP TABLE email_label_counts");
  // Both clocks move one second per pass, as they would for real timer wakes.
  for (int i = 1; i <= 59; ++i) {
    wall_.advance(1);
    mono_.advance(1s);
    auto out = pass({.timer_wake = true, .visible = true});
    ASSERT_EQ(out.kind, RefreshKind::Countdown) << i;
    EXPECT_TRUE(out.warnings.empty());
  }
  // After 59 s, 120 - 59 = 61 s remain, shown as 1:01.
  EXPECT_EQ(model_.view->fields["expires"], "1:01");
  EXPECT_EQ(registered_reads_, reads);
  wall_.advance(1);
  mono_.advance(1s);
  // The 60th second makes the last full refresh 60 s old, so this pass is Full again.
  auto full = pass({.timer_wake = true, .visible = true});
  EXPECT_EQ(full.kind, RefreshKind::Full) << "at least one full refresh a minute";
  // The reads broken before the countdown fail only now, one warning each.
  EXPECT_EQ(full.warnings.size(), 5u);
  // 120 - 60 = 60 s remain, shown as 1:00.
  EXPECT_EQ(model_.view->fields["expires"], "1:00");
}

TEST_F(Refresh, TheModelNoticeWaitsForTheWindowAndLastsSixSeconds) {
  // Stores an earlier first version before any pass. The bundle itself reports 2.0.0.
  ASSERT_TRUE(store::set_setting(*st().store, "bundle.first_version", "1.0.0"));
  // A hidden pass leaves the notice untaken, and the view shows none.
  pass({.changed = true, .visible = false});
  EXPECT_FALSE(model_.toast) << "not taken while hidden";
  EXPECT_EQ(model_.view->attrs["data-toast"], "none");

  // The first visible pass takes the notice with the model's version as its text.
  pass({.show_request = true, .visible = true});
  ASSERT_TRUE(model_.toast);
  EXPECT_EQ(model_.toast->text, "2.0.0");
  EXPECT_EQ(model_.view->attrs["data-toast"], "model-installed");
  // A later pass within the six seconds keeps showing the same notice.
  pass({.changed = true, .visible = true});
  EXPECT_EQ(model_.view->attrs["data-toast"], "model-installed") << "announced once, shown for its time";

  // Only the monotonic clock decides when the notice ends.
  mono_.advance(6s);
  pass({.changed = true, .visible = true});
  EXPECT_EQ(model_.view->attrs["data-toast"], "none");
}

TEST_F(Refresh, OnboardingCompletesWhenAMailClientConnects) {
  // The extension checks in while the callback reports the host unregistered, so this check does
  // not complete onboarding.
  registered_ = false;
  api::state::record_client_check(st(), api::state::NATIVE_HOST_CLIENT);
  EXPECT_FALSE(pass({.changed = true, .visible = true}).onboarding_completed) << "host not registered";
  EXPECT_EQ(model_.view->state, "first-run");

  registered_ = true;
  // The same check counts once the host is registered. The pass reports completion and the model
  // remembers it.
  EXPECT_TRUE(pass({.changed = true, .visible = true}).onboarding_completed);
  EXPECT_TRUE(model_.onboarding_done);
  // The next pass reports nothing, because onboarding is already done.
  EXPECT_FALSE(pass({.changed = true, .visible = true}).onboarding_completed) << "only once";

  // A new model starts with onboarding not done and shares the same state.
  RefreshModel other;
  registered_ = false;
  pair_client("c-1", "outlook-addin");
  // A paired add-in alone completes onboarding, with the host unregistered and the window not
  // visible.
  EXPECT_TRUE(refresh(other, st(), {.changed = true}, now(), env_).onboarding_completed);
}

TEST_F(Refresh, ThePageReceivesAViewOnlyWhenItChanged) {
  pass({.changed = true, .visible = true});
  std::string last_pushed;
  // push_for compares the view's JSON with the last JSON pushed and returns a push only when they
  // differ.
  auto push = push_for(*model_.view, last_pushed);
  ASSERT_TRUE(push);
  // The script calls the page's update function only if the page has defined it.
  EXPECT_EQ(push->script, "window.__halvesta && window.__halvesta.update(" + push->json + ");");
  last_pushed = push->json;
  pass({.changed = true, .visible = true});
  // An unchanged view gives no push.
  EXPECT_FALSE(push_for(*model_.view, last_pushed));
  // Changing the page changes the view's JSON, so the next push is due.
  model_.page = Page::Settings;
  pass({.command = true, .visible = true});
  ASSERT_TRUE(push_for(*model_.view, last_pushed));
  last_pushed = push_for(*model_.view, last_pushed)->json;
  EXPECT_FALSE(push_for(*model_.view, last_pushed));
  // An empty last text always differs, so a reloaded page gets the whole view.
  EXPECT_TRUE(push_for(*model_.view, "")) << "after a reload the page gets the whole view again";
}

TEST_F(Refresh, TrayStatusFromTheState) {
  // With a model and no client, the status is the not-connected text.
  EXPECT_EQ(tray_status(st(), true), "Not connected to a mail client yet");
  api::state::record_client_check(st(), api::state::NATIVE_HOST_CLIENT);
  // The second argument is whether the host is registered. A native host check counts as a
  // connection only when it is true.
  EXPECT_EQ(tray_status(st(), false), "Not connected to a mail client yet");
  EXPECT_EQ(tray_status(st(), true), "Protecting your mail");
  pair_client("c-1", "outlook-addin");
  // A paired add-in counts as a connection even with the host unregistered.
  EXPECT_EQ(tray_status(st(), false), "Protecting your mail");
  st().paused_until = now() + 3'600;
  // A pause outranks the connection and shows its end as local hours and minutes.
  EXPECT_EQ(tray_status(st(), false), "Paused until " + hour_minute_text(static_cast<int64_t>(now()) + 3'600));
  // The tooltip prefix "Halvesta: " has 10 characters and "Paused until " has 13, giving 23.
  EXPECT_EQ(tray_tooltip(tray_status(st(), false)).substr(0, 23), "Halvesta: Paused until ");
  fresh();
  // After fresh() the state's model counts as unavailable, and that outranks everything else.
  EXPECT_EQ(tray_status(st(), true), "Model unavailable");
}

}  // namespace
}  // namespace halvesta_agent::app_model
