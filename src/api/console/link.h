#pragma once
// The console link of an enrolled agent: `start` builds the console client from
// the saved enrolment, applies the console policy saved by an earlier round and
// starts the console task, which runs a sync round at once and then one every
// 300 s until it is stopped.
//
// The task runs on a thread of its own: a round makes blocking HTTPS requests
// (30 s time-out each) and store calls, which must not hold up the runtime's
// I/O threads. Its clock and its waits come from a SyncTimer, so tests run
// rounds without waiting.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "api/console/sync_round.h"
#include "core/error.h"
#include "core/monotonic_clock.h"
#include "report/http_client.h"

namespace api::state {
struct AppState;
}

namespace api::console {

inline constexpr std::chrono::seconds SYNC_INTERVAL{300};
inline constexpr long CONSOLE_TIMEOUT_SECS = 30;

class SyncTimer {
 public:
  virtual ~SyncTimer() = default;
  virtual core::Instant now() const = 0;
  // Blocks until `deadline` (at once when it has passed); false when a stop was
  // requested first.
  virtual bool wait_until(core::Instant deadline, std::stop_token stop) = 0;
};

// The steady clock, with waits that a stop request ends at once.
class SteadySyncTimer final : public SyncTimer {
 public:
  core::Instant now() const override { return core::SteadyClock::instance().now(); }
  bool wait_until(core::Instant deadline, std::stop_token stop) override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

using RoundFn = std::function<core::Result<void>(state::AppState&, const report::ConsoleClient&, const DeviceInfo&)>;

// Runs `round` (a sync round with the default hooks when empty) at once, then
// every SYNC_INTERVAL from the start of the previous tick; a round that overran
// delays the next tick to SYNC_INTERVAL after the late one, never bunching
// ticks. Without an installed console client a tick does nothing. A failed
// round is logged as a warning "console sync: " with its chain. Returns when a
// stop is requested.
void sync_loop(const std::shared_ptr<state::AppState>& state, const DeviceInfo& device, SyncTimer& timer,
               std::stop_token stop, const RoundFn& round = {});

// The running console task. stop(), or destroying it, is for shut-down: it ends
// the loop, cuts the console requests in flight (those of the local API too,
// which share the HTTP client) and waits for the round to end.
class ConsoleTask {
 public:
  // `http` is the client whose requests stop() cuts; none cuts nothing.
  ConsoleTask(std::shared_ptr<state::AppState> state, DeviceInfo device, std::unique_ptr<SyncTimer> timer,
              RoundFn round, report::SharedHttpClient http);
  ConsoleTask(ConsoleTask&&) = default;
  // Assigning would free the running loop's timer before stopping the loop.
  ConsoleTask& operator=(ConsoleTask&&) = delete;
  ~ConsoleTask() { stop(); }

  void stop();

 private:
  report::SharedHttpClient http_;
  std::unique_ptr<SyncTimer> timer_;
  std::jthread thread_;  // declared last: joined before the timer goes
};

struct StartOptions {
  // The HTTP client of the console link; none builds the system one with a 30 s
  // time-out (tests pass one that trusts their own CA).
  report::SharedHttpClient http;
  std::unique_ptr<SyncTimer> timer;  // none: SteadySyncTimer
  RoundHooks hooks;
};

// None when the computer is not enrolled; a store error, or the console
// client's error (as a core::Error), when the link cannot be built. A saved
// console policy that does not apply is logged as a warning "saved console
// policy not applied: " with its chain, and the link starts all the same.
core::Result<std::optional<ConsoleTask>> start(const std::shared_ptr<state::AppState>& state, const DeviceInfo& device,
                                               StartOptions options = {});

}  // namespace api::console
