#pragma once
// The agent state: built once by `serve` (and by the offline scan) and shared by
// the API handlers, the scans on the blocking pool, the console task and the
// shell. Each field that changes sits behind its own poisonable lock, held only
// to copy or replace a value.
//
// A lock found poisoned makes readers fall back (default policy, no console
// client, no model, UTC midnight, nothing held) and writers fail with the lock's
// name ("policy lock", "model lock", "pairing lock"), or, for the console
// client, the day-start function and the hold ring, keep the old value silently.
//
// The wall clock (Unix seconds) and the monotonic clock are injected, so every
// rule of time is testable without waiting.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/state/hold.h"
#include "api/state/model.h"
#include "api/state/pairing.h"
#include "api/state/scan_gate.h"
#include "core/error.h"
#include "core/locks.h"
#include "core/monotonic_clock.h"
#include "core/random.h"
#include "policy/policy.h"
#include "store/key.h"
#include "store/store.h"

namespace report {
struct ConsoleClient;
}

namespace api {

// The current Unix time in whole seconds, 0 before 1970.
uint64_t now_unix_secs();

}  // namespace api

namespace api::state {

inline constexpr uint64_t PAUSE_SECS = 3600;

using DayStartFn = int64_t (*)(int64_t unix_secs);

// The link to the company console, opaque here: only the console layer and the
// report route look inside, so the state does not carry the console's protocol.
using ConsoleLink = std::shared_ptr<const report::ConsoleClient>;

// The number of paired clients other than the native host, as health answers
// it: counted once and kept until a client is stored, so that health reads it
// without the store. `generation` moves on every change, so a count that raced
// with a change is not kept.
struct PairedCount {
  uint64_t generation = 0;
  std::optional<uint32_t> count;
};

struct AppStateConfig {
  explicit AppStateConfig(store::StoreKey key) : store_key(std::move(key)) {}

  policy::Policy policy;
  std::filesystem::path data_dir;
  std::string agent_version;
  std::optional<std::filesystem::path> bundle_dir;
  store::StoreKey store_key;
  // Clocks; both must outlive the state.
  const core::Clock* wall_clock = &core::SystemClock::instance();
  const core::MonotonicClock* monotonic_clock = &core::SteadyClock::instance();
  // The blocking pool that runs scans, and the scan route's time-out.
  ScanGateLimits scan_limits;
};

struct AppState {
  AppState(std::filesystem::path data_dir, policy::Policy policy, std::unique_ptr<store::Store> store,
           std::string agent_version, std::shared_ptr<const LoadedModel> model, const core::Clock& wall,
           const core::MonotonicClock& monotonic, ScanGateLimits scan_limits);

  const std::filesystem::path data_dir;
  core::RwLock<policy::Policy> policy;
  core::RwLock<ConsoleLink> console;
  const std::unique_ptr<store::Store> store;
  core::Mutex<PairingState> pairing;
  const std::string agent_version;
  core::Mutex<HoldRing> held;
  core::RwLock<std::shared_ptr<const LoadedModel>> model;
  std::atomic<uint64_t> paused_until{0};
  core::RwLock<DayStartFn> day_start;
  core::Mutex<std::map<std::string, uint64_t>> check_times;
  core::Mutex<PairedCount> paired_count;
  // Moves on after every change of what health answers (a paired count kept or
  // dropped, a model replaced), so that a copy of its answer can tell it is stale.
  std::atomic<uint64_t> health_inputs{0};

  const core::Clock& wall;
  const core::MonotonicClock& monotonic;
  ScanGate scan_gate;

  uint64_t now_unix() const { return wall.now_unix(); }
};

// Creates the data folder, checks the policy, opens the store, carries the
// native host's check times over from older stores, and loads the bundle when
// one is given (a bundle that does not load is logged; the state runs without a
// model).
core::Result<std::shared_ptr<AppState>> new_app_state(AppStateConfig config);

core::Error policy_lock_error();
core::Error model_lock_error();
core::Error pairing_lock_error();

// A copy of the policy; the default policy when its lock is poisoned.
policy::Policy policy(AppState& state);
// Validates and installs a policy. The hold ring is emptied in the same step
// unless the new policy still asks for held messages.
core::Result<void> set_policy(AppState& state, policy::Policy p);
// `p` with the bundle's thresholds where it has none and the bundle's are usable.
policy::Policy effective_policy_with(policy::Policy p, const LoadedModel* model);
policy::Policy effective_policy(AppState& state);

// The console link; none when not enrolled or its lock is poisoned.
ConsoleLink console(AppState& state);
void set_console(AppState& state, ConsoleLink link);

// The loaded model, null when there is none or its lock is poisoned.
std::shared_ptr<const LoadedModel> current_model(AppState& state);
// Puts a new model in the slot; scans in flight keep theirs.
core::Result<void> replace_model(AppState& state, LoadedModel model);
bool model_loaded(AppState& state);
std::string bundle_version(AppState& state);

bool is_paused(const AppState& state);
// Pauses scanning for PAUSE_SECS from now; resume clears the deadline.
void pause(AppState& state);
void resume(AppState& state);

void set_day_start(AppState& state, DayStartFn fn);
// The start of the day of `t` under the state's function (UTC midnight when its
// lock is poisoned).
int64_t day_start_of(AppState& state, int64_t t);
int64_t utc_day_start(int64_t t);

}  // namespace api::state
