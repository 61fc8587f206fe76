/*
 * Checks the console link: saving and reading an enrolment whose device key is stored encrypted,
 * the timing of the sync loop, and how start() behaves without an enrolment, with a refused saved
 * policy, with an unusable URL and on stop. FakeTimer lets the loop run without real time passing.
 * It records each wait's deadline as an offset from a fixed start and moves its clock to that
 * deadline. It ends the loop after a set number of waits or on stop. Rounds move the clock forward
 * themselves to stand for their length, so the recorded waits show how the loop schedules the next
 * round.
 */
#include "api/console/link.h"

#include <gtest/gtest.h>

#include "src/api/console/tests/console_fixture.h"
#include "api/console/console_policy.h"
#include "api/state/status.h"
#include "report/console.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::console {
namespace {

using testing::ConsoleFixture;
using StateTest = api::state::testing::StateTest;
using namespace std::chrono_literals;

// Time moves only when the loop waits or a round says so; the loop ends after
// `max_waits` waits.
class FakeTimer final : public SyncTimer {
 public:
  // max_waits is the number of waits granted; the wait after that ends the loop.
  explicit FakeTimer(size_t max_waits) : max_waits_(max_waits) {}
  core::Instant now() const override { return now_; }
  // Returns false, which ends the loop, on stop or once max_waits waits are recorded; otherwise
  // records the deadline's offset from start and jumps the clock to it.
  bool wait_until(core::Instant deadline, std::stop_token stop) override {
    if (stop.stop_requested() || waits.size() == max_waits_) {
      ended = true;
      return false;
    }
    waits.push_back(deadline - start);
    // A round longer than the interval has already pushed now past the deadline; std::max keeps
    // the clock from going back, so a late deadline returns at once at the current time.
    now_ = std::max(now_, deadline);
    return true;
  }
  // Called by a round to stand for the time the round takes.
  void advance(std::chrono::seconds d) { now_ += d; }

  // Fixed origin; the tests compare offsets from it, never absolute instants.
  const core::Instant start = core::Instant(1000h);
  std::vector<core::Instant::duration> waits;
  // Atomic because in the start() tests the loop runs on the task's thread while the test thread
  // polls this flag.
  std::atomic<bool> ended{false};  // the loop was told to end

 private:
  core::Instant now_ = start;
  size_t max_waits_;
};

class ConsoleLink : public ConsoleFixture {};

// Enrolment sends no authorization header and the host's OS. The messy URL is saved normalised.
// The device key is stored as hex that is not the key itself. Both cursors start at the newest
// existing rows (3 scans, 2 feedback rows), and any old policy, etag and bundle target is cleared.
TEST_F(ConsoleLink, EnrolmentIsSavedWithTheDeviceKeyEncrypted) {
  add_scans(1, 3);
  add_feedback(1, 2);
  for (auto key : {POLICY_SETTING, POLICY_ETAG_SETTING, BUNDLE_TARGET_SETTING}) set(key, "old");
  console_.routes({{"POST /acme/api/v1/enroll", {{"body", R"({"device_id":"d-7","device_key":"device-secret-key",)"
                                                          R"("group":"finance"})"}}}});
  // Leading and trailing spaces, an upper-case scheme and repeated trailing slashes; the saved URL
  // below has all of them removed.
  const std::string messy = " HTTPS://127.0.0.1:" + std::to_string(console_.port()) + "/acme/// ";
  const DeviceInfo device = state::host_name();
  auto enrolment = report::enroll_with(http_, messy, "one-time", device.hostname, device.os, "1.1.2");
  ASSERT_TRUE(enrolment) << report::console_error_text(enrolment.error());
  ASSERT_TRUE(save_enrolment(s(), *enrolment));

  const auto sent = console_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/acme/api/v1/enroll");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
  EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>())["os"], "linux");

  EXPECT_EQ(setting(URL_SETTING), "https://127.0.0.1:" + std::to_string(console_.port()) + "/acme");
  EXPECT_EQ(setting(DEVICE_ID_SETTING), "d-7");
  EXPECT_EQ(setting(GROUP_SETTING), "finance");
  const std::string stored_key = setting(DEVICE_KEY_SETTING);
  // Hex only, and longer than plain hex of the key would be (34 characters for its 17 bytes), so
  // the stored value is more than the key in hex.
  EXPECT_EQ(stored_key.find_first_not_of("0123456789abcdef"), std::string::npos) << stored_key;
  EXPECT_GT(stored_key.size(), 2 * std::string("device-secret-key").size());
  // The cursors start at the newest rows, so the first sync begins after the rows that already
  // existed at enrolment.
  EXPECT_EQ(setting(SCAN_CURSOR_SETTING), "3");
  EXPECT_EQ(setting(FEEDBACK_CURSOR_SETTING), "2");
  for (auto key : {POLICY_SETTING, POLICY_ETAG_SETTING, BUNDLE_TARGET_SETTING}) EXPECT_EQ(setting(key), "<none>");

  auto read = read_enrolment(s());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, *enrolment);
  EXPECT_EQ((*read)->device_key, "device-secret-key");

  // A key that no longer decrypts is an error, not "not enrolled".
  // (The first byte changed to another value: a random nonce may begin with 00.)
  set(DEVICE_KEY_SETTING, (stored_key.starts_with("00") ? "01" : "00") + stored_key.substr(2));
  // A key that fails to decrypt gives an error; only a missing key setting reads as not enrolled
  // (nullopt) below.
  EXPECT_FALSE(read_enrolment(s()));
  ASSERT_TRUE(store::delete_setting(s(), DEVICE_KEY_SETTING));
  EXPECT_EQ(read_enrolment(s()).value(), std::nullopt);
}

// Trace with a 300 s interval counted from each round's start: the round at 0 s ends at 10 s and
// waits to 300 s. The round at 300 s takes 400 s, so its 600 s deadline has already passed and the
// next round starts at 700 s. The deadline after that is 1000 s. The fifth wait ends the loop. The
// second round's error becomes a single warning and the loop goes on.
TEST_F(ConsoleLink, LoopRunsAtOnceThenEvery300sDelayingAfterALongRound) {
  state::set_console(*state_, std::make_shared<const report::ConsoleClient>(client_));
  FakeTimer timer(4);
  std::vector<core::Instant::duration> started;
  const std::chrono::seconds lengths[] = {10s, 400s, 10s, 10s};
  // Each round records its start offset, moves the clock by its length and fails only when it is
  // the second round.
  RoundFn round = [&](state::AppState&, const report::ConsoleClient& c, const DeviceInfo& d) {
    EXPECT_EQ(c.enrolment.device_id, "dev1");
    EXPECT_EQ(d.os, "linux");
    started.push_back(timer.now() - timer.start);
    timer.advance(lengths[started.size() - 1]);
    return started.size() == 2 ? core::Result<void>(core::Error(core::ErrorKind::Io, "boom").context("heartbeat")) : core::Result<void>();
  };
  std::stop_source stop;
  sync_loop(state_, DeviceInfo{"h", "linux"}, timer, stop.get_token(), round);
  using D = core::Instant::duration;
  EXPECT_EQ(started, (std::vector<D>{0s, 300s, 700s, 1000s}));
  EXPECT_EQ(timer.waits, (std::vector<D>{0s, 300s, 600s, 1000s}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"console sync: heartbeat: boom"});
}

// With no console client in the state the loop only waits and never calls the round. With stop
// already requested it returns before its first wait.
TEST_F(ConsoleLink, LoopWithoutAClientOnlyWaits) {
  FakeTimer timer(3);
  int rounds = 0;
  RoundFn round = [&](auto&, auto&, auto&) {
    ++rounds;
    return core::Result<void>();
  };
  std::stop_source stop;
  sync_loop(state_, DeviceInfo{"h", "linux"}, timer, stop.get_token(), round);
  EXPECT_EQ(rounds, 0);
  EXPECT_EQ(timer.waits.size(), 3u);
  stop.request_stop();
  FakeTimer again(3);
  sync_loop(state_, DeviceInfo{"h", "linux"}, again, stop.get_token(), round);
  EXPECT_TRUE(again.waits.empty());
}

TEST_F(ConsoleLink, SteadyTimerWaitEndsOnStop) {
  SteadySyncTimer timer;
  // A deadline in the past returns true at once.
  EXPECT_TRUE(timer.wait_until(timer.now() - 1s, std::stop_source().get_token()));
  bool waited = true;
  // A day-long wait must return false once stop is requested, instead of sleeping out the day.
  std::jthread waiter([&](std::stop_token stop) { waited = timer.wait_until(timer.now() + 24h, stop); });
  waiter.request_stop();
  waiter.join();
  EXPECT_FALSE(waited);
}

// Without an enrolment, start() succeeds with an empty result and sets no console client.
TEST_F(ConsoleLink, StartWithoutEnrolmentStartsNothing) {
  auto started = start(state_, DeviceInfo{"h", "linux"}, {http_, std::make_unique<FakeTimer>(1), {}});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_FALSE(*started);
  EXPECT_FALSE(state::console(*state_));
}

// A saved policy with the thresholds in the wrong order is refused with one warning and the
// current policy is kept. The round still runs once, sending one heartbeat. The base URL saved as
// url("/") is used without its trailing slash.
TEST_F(ConsoleLink, StartRunsARoundEvenWhenTheSavedPolicyIsRefused) {
  ASSERT_TRUE(save_enrolment(s(), {console_.url("/"), "dev1", "key1", ""}));
  set(POLICY_SETTING, R"({"thresholds":[0.8,0.4]})");
  quiet_console();
  const policy::Policy before = state::policy(*state_);
  auto timer = std::make_unique<FakeTimer>(1);
  // The reference is taken before the timer is moved into start(), so the test can still poll
  // `ended`.
  const FakeTimer& ticks = *timer;
  auto started = start(state_, DeviceInfo{"host-1", "linux"}, {http_, std::move(timer), {}});
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().message());
  // One round runs on the task's thread, at once; then the loop ends.
  for (int i = 0; i < 2000 && !ticks.ended; ++i) std::this_thread::sleep_for(10ms);
  (*started)->stop();
  EXPECT_EQ(requests_to("POST", "/api/v1/agents/dev1/heartbeat").size(), 1u);
  ASSERT_TRUE(state::console(*state_));
  EXPECT_EQ(state::console(*state_)->base_url, console_.url(""));
  EXPECT_EQ(state::policy(*state_), before);
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "saved console policy not applied: policy: thresholds.suspicious must be below thresholds.dangerous");
}

// The heartbeat is held 60 s by the console, and the client's limit is 120 s, so only stop() can
// end it early. Cancelling gives a warning, and the same client stays cancelled afterwards.
TEST_F(ConsoleLink, StoppingCutsTheRequestInFlight) {
  ASSERT_TRUE(save_enrolment(s(), {console_.url("/"), "dev1", "key1", ""}));
  console_.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"delay", 60}, {"body", R"({"policy_etag":"e1"})"}}}});
  auto started = start(state_, DeviceInfo{"host-1", "linux"},
                       {report::default_http_client_for_tests(120, console_.ca_file().string()),
                        std::make_unique<FakeTimer>(5), {}});
  ASSERT_TRUE(started && *started);
  // Polls until the console has seen the heartbeat, so stop() lands while that request is in
  // flight.
  for (int i = 0; i < 1000 && requests_to("POST", "/api/v1/agents/dev1/heartbeat").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  (*started)->stop();
  EXPECT_EQ(warnings(), std::vector<std::string>{"console sync: heartbeat: the console could not be reached: cancelled"});
  // Later requests of the same client fail at once.
  auto later = report::send_json(*state::console(*state_), "GET", "policy", std::nullopt);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), report::ConsoleError::transport("cancelled"));
}

// apply_saved_policy gives false with no saved policy, true once one is applied, and an error for
// text that is not JSON. "https-local-ca" is read as TransportMode::Http.
TEST_F(ConsoleLink, SavedPolicyIsAppliedAtStart) {
  EXPECT_EQ(apply_saved_policy(*state_).value(), false);
  set(POLICY_SETTING, R"({"mode":"individual","reporting":"off","transport":"https-local-ca"})");
  EXPECT_EQ(apply_saved_policy(*state_).value(), true);
  EXPECT_EQ(state::policy(*state_).mode, policy::PolicyMode::Individual);
  EXPECT_EQ(state::policy(*state_).transport, policy::TransportMode::Http);
  set(POLICY_SETTING, "{not json");
  EXPECT_FALSE(apply_saved_policy(*state_));
}

TEST_F(ConsoleLink, StartFailsOnAnUnusableSavedUrl) {
  ASSERT_TRUE(save_enrolment(s(), {"http://console.test", "dev1", "key1", ""}));
  auto started = start(state_, DeviceInfo{"h", "linux"}, {http_, std::make_unique<FakeTimer>(1), {}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "console client: the console URL must be an https:// URL");
  EXPECT_FALSE(state::console(*state_));
}

// The state keeps the link behind its own lock: a poisoned lock reads no link
// and drops a new one.
TEST_F(StateTest, PoisonedConsoleLockReadsNoneAndDropsWrites) {
  // After the console lock is poisoned, setting a client has no effect and reading returns no
  // client.
  api::state::testing::poison(st().console);
  state::set_console(st(), std::make_shared<const report::ConsoleClient>(
                               report::ConsoleClient{"https://console.example.com", {}, nullptr}));
  EXPECT_FALSE(state::console(st()));
}

}  // namespace
}  // namespace api::console
