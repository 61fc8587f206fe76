/*
 * Runs the console sync on a thread of its own. start reads the enrolment, builds the client,
 * applies the saved policy, installs the client in the agent state and hands a ConsoleTask the
 * timer and a round bound to the hooks. sync_loop ticks from the timer and runs a round while a
 * client is installed. ConsoleTask::stop ends the wait, cuts the HTTP requests and joins the
 * thread.
 */
#include "api/console/link.h"

#include <algorithm>

#include "api/console/console_policy.h"
#include "api/console/console_settings.h"
#include "core/log.h"
#include "api/state/state.h"

namespace api::console {

bool SteadySyncTimer::wait_until(core::Instant deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The predicate never holds: the wait ends at the deadline or on the stop request.
  cv_.wait_until(lock, stop, deadline, [] { return false; });
  // A stop that arrives together with the deadline still gives false.
  return !stop.stop_requested();
}

void sync_loop(const std::shared_ptr<state::AppState>& state, const DeviceInfo& device, SyncTimer& timer,
               std::stop_token stop, const RoundFn& round) {
  core::Instant tick = timer.now();
  while (timer.wait_until(tick, stop)) {
    // A late wake-up moves the schedule. A tick planned for 300 s that wakes at 310 s puts the
    // next tick at 610 s, not 600 s.
    const core::Instant fired = std::max(tick, timer.now());
    if (auto client = state::console(*state)) {
      // An empty round falls back to sync_round with the default hooks.
      auto done = round ? round(*state, *client, device) : sync_round(*state, *client, device);
      if (!done) core::logger("api::console")->warn("console sync: {}", done.error().message());
    }
    tick = fired + SYNC_INTERVAL;
  }
}

// The thread holds a raw pointer to the timer. The destructor's stop() joins the thread before
// timer_ is freed.
ConsoleTask::ConsoleTask(std::shared_ptr<state::AppState> state, DeviceInfo device, std::unique_ptr<SyncTimer> timer,
                         RoundFn round, report::SharedHttpClient http)
    : http_(std::move(http)),
      timer_(std::move(timer)),
      thread_([state = std::move(state), device = std::move(device), timer = timer_.get(),
               round = std::move(round)](std::stop_token stop) { sync_loop(state, device, *timer, stop, round); }) {}

// The stop request ends the wait and the cancel ends a blocking request; only then is the join
// reached. A moved-from task is not joinable, so nothing happens.
void ConsoleTask::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (http_) report::cancel_requests(*http_);
  thread_.join();
}

core::Result<std::optional<ConsoleTask>> start(const std::shared_ptr<state::AppState>& state, const DeviceInfo& device,
                                               StartOptions options) {
  auto enrolment = HALVESTA_TRY(read_enrolment(*state->store), "read the console enrolment");
  if (!enrolment) return std::optional<ConsoleTask>();

  auto client = options.http ? report::new_console_with(std::move(*enrolment), options.http)
                             : report::new_console(std::move(*enrolment), CONSOLE_TIMEOUT_SECS);
  // The console client's error is turned into a core::Error with the "console client" context.
  if (!client) return report::to_error(client.error()).context("console client");

  if (auto applied = apply_saved_policy(*state); !applied)
    core::logger("api::console")->warn("saved console policy not applied: {}", applied.error().message());

  // The HTTP handle is copied before the client is moved into the state, so stop() can still
  // cancel its requests.
  report::SharedHttpClient http = client->http;
  state::set_console(*state, std::make_shared<const report::ConsoleClient>(std::move(*client)));
  RoundFn round = [hooks = std::move(options.hooks)](state::AppState& s, const report::ConsoleClient& c,
                                                      const DeviceInfo& d) { return sync_round(s, c, d, hooks); };
  auto timer = options.timer ? std::move(options.timer) : std::make_unique<SteadySyncTimer>();
  return std::optional<ConsoleTask>(std::in_place, state, device, std::move(timer), std::move(round), std::move(http));
}

}  // namespace api::console
