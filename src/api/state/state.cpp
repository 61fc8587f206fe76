/*
 * Builds the shared agent state and gives copy-in, copy-out access to it. new_app_state creates
 * the data folder, validates the policy, opens the store, carries the native host's check records
 * over and, when a bundle folder is given, loads the model before it constructs AppState. Readers
 * copy a value out under its lock and fall back to a default when the guard is empty. Writers
 * replace the value under the write lock. set_policy takes the hold ring before the policy lock.
 * Pausing is a deadline in Unix seconds, compared against the injected wall clock.
 */
#include "api/state/state.h"

#include <chrono>

#include "core/log.h"
#include "core/files.h"
#include "core/os_text.h"
#include "explain/pipeline.h"
#include "policy/validate.h"
#include "store/settings.h"
#include "store/statistics.h"

namespace api {

// Reads the process-wide system clock directly, not an injected one, so tests with a fake wall
// clock do not affect this value.
uint64_t now_unix_secs() { return core::SystemClock::instance().now_unix(); }

}  // namespace api

namespace api::state {
namespace {

constexpr const char* LAST_NATIVE_CHECK = "last_check.native-host";
constexpr const char* FIRST_NATIVE_CHECK = "first_check.native-host";

// Writes records only when no last-check record exists yet. It takes the earliest and latest times
// the store reports for the trigger "list", and stores them as the last check and, if that record
// is also missing, the first check.
core::Result<void> carry_native_host_checks(store::Store& s) {
  auto last = HALVESTA_TRY(store::get_setting(s, LAST_NATIVE_CHECK));
  // An existing last-check record is never overwritten, so later starts write nothing here.
  if (last) return {};
  auto range = HALVESTA_TRY(store::trigger_time_range(s, "list"));
  // With no such scans there is nothing to carry over, and both records stay absent.
  if (!range) return {};
  const auto [earliest, latest] = *range;
  HALVESTA_TRY(store::set_setting(s, LAST_NATIVE_CHECK, std::to_string(latest)));
  auto first = HALVESTA_TRY(store::get_setting(s, FIRST_NATIVE_CHECK));
  // The first-check record is only filled in when missing; an existing one keeps its earlier
  // value.
  if (!first) return store::set_setting(s, FIRST_NATIVE_CHECK, std::to_string(earliest));
  return {};
}

}  // namespace

AppState::AppState(std::filesystem::path dir, policy::Policy p, std::unique_ptr<store::Store> s, std::string version,
                   std::shared_ptr<const LoadedModel> m, const core::Clock& wall_clock,
                   const core::MonotonicClock& monotonic_clock, ScanGateLimits scan_limits)
    : data_dir(std::move(dir)),
      policy("policy lock", std::move(p)),
      console("console lock"),
      store(std::move(s)),
      pairing("pairing lock"),
      agent_version(std::move(version)),
      held("hold ring"),
      model("model lock", std::move(m)),
      day_start("day start lock", &utc_day_start),
      check_times("check times"),
      paired_count("paired client count"),
      wall(wall_clock),
      monotonic(monotonic_clock),
      scan_gate(scan_limits, monotonic_clock) {}

core::Result<std::shared_ptr<AppState>> new_app_state(AppStateConfig config) {
  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec) return core::system_error(ec.value()).context("create " + config.data_dir.string());
  HALVESTA_TRY(policy::validate_policy(config.policy));
  std::unique_ptr<store::Store> s = HALVESTA_TRY(
      store::open(config.data_dir / store::STORE_FILE_NAME, config.store_key, *config.wall_clock), "open store");

  // A failed carry-over is only logged; building the state goes on.
  if (auto carried = carry_native_host_checks(*s); !carried) {
    core::logger("api::state")->warn("could not carry the extension's checks over from the store: {}",
                               carried.error().message());
  }

  std::shared_ptr<const LoadedModel> model;
  if (config.bundle_dir) {
    auto loaded = load_model_bundle(*config.bundle_dir);
    if (loaded) {
      model = std::make_shared<const LoadedModel>(std::move(*loaded));
    } else {
      core::logger("api::state")->error("model bundle {} not loaded, running without a model: {}",
                                  config.bundle_dir->string(), loaded.error().message());
    }
  }
  return std::make_shared<AppState>(std::move(config.data_dir), std::move(config.policy), std::move(s),
                                    std::move(config.agent_version), std::move(model), *config.wall_clock,
                                    *config.monotonic_clock, config.scan_limits);
}

// Each error carries the lock's label, which is the same text the constructor gives that lock.
core::Error policy_lock_error() { return core::Error(core::ErrorKind::Poisoned, "policy lock"); }
core::Error model_lock_error() { return core::Error(core::ErrorKind::Poisoned, "model lock"); }
core::Error pairing_lock_error() { return core::Error(core::ErrorKind::Poisoned, "pairing lock"); }

policy::Policy policy(AppState& state) {
  auto guard = state.policy.read();
  if (!guard) return policy::Policy{};
  return **guard;
}

core::Result<void> set_policy(AppState& state, policy::Policy p) {
  HALVESTA_TRY(policy::validate_policy(p));
  // Computed before any lock is taken, so only the clear itself happens under both locks.
  const bool keep_held = policy_holds_messages(p);
  // The ring stays locked while the policy changes: a scan's hold step reads the
  // policy under the same lock, so nothing held under the old policy survives a
  // switch away from reports. Order: ring, then policy, here and in the hold step.
  auto ring = state.held.lock();
  auto current = state.policy.write();
  if (!current) return policy_lock_error();
  // If the ring's lock is poisoned, the ring is left as it is while the policy still changes.
  if (ring && !keep_held) (*ring)->clear();
  **current = std::move(p);
  return {};
}

policy::Policy effective_policy_with(policy::Policy p, const LoadedModel* model) {
  // Only the thresholds are replaced, with what effective_settings derives from the policy's
  // verdict settings and the bundle. Without a model, the policy comes back unchanged.
  if (model) p.thresholds = explain::effective_settings(policy::verdict_settings(p), *model->bundle).thresholds;
  return p;
}

policy::Policy effective_policy(AppState& state) {
  const std::shared_ptr<const LoadedModel> model = current_model(state);
  return effective_policy_with(policy(state), model.get());
}

ConsoleLink console(AppState& state) {
  auto guard = state.console.read();
  if (!guard) return nullptr;
  return **guard;
}

void set_console(AppState& state, ConsoleLink link) {
  auto guard = state.console.write();
  if (!guard) return;
  **guard = std::move(link);
}

std::shared_ptr<const LoadedModel> current_model(AppState& state) {
  auto guard = state.model.read();
  if (!guard) return nullptr;
  return **guard;
}

core::Result<void> replace_model(AppState& state, LoadedModel model) {
  auto next = std::make_shared<const LoadedModel>(std::move(model));
  std::shared_ptr<const LoadedModel> previous;
  {
    auto guard = state.model.write();
    if (!guard) return model_lock_error();
    // The old pointer is moved into `previous`, which lives until return. If this was its last
    // reference, the old model is destroyed after the guard is released.
    previous = std::exchange(**guard, std::move(next));
  }
  // Bumped after the swap, so a health answer copied before it reads as stale.
  state.health_inputs.fetch_add(1);
  // The previous model is released outside the lock; scans still holding it
  // free it when the last one ends.
  return {};
}

bool model_loaded(AppState& state) { return current_model(state) != nullptr; }

std::string bundle_version(AppState& state) {
  auto model = current_model(state);
  return model ? model->bundle_version() : std::string();
}

// Paused only while now is strictly before the deadline. For example, a pause at 1000 stores 4600:
// at 4599 the agent is paused, at 4600 it is not. resume stores 0, which no time reaches.
bool is_paused(const AppState& state) { return state.now_unix() < state.paused_until.load(); }

void pause(AppState& state) { state.paused_until.store(state.now_unix() + PAUSE_SECS); }
void resume(AppState& state) { state.paused_until.store(0); }

void set_day_start(AppState& state, DayStartFn fn) {
  auto guard = state.day_start.write();
  // A null function is ignored, as is a poisoned lock, so day_start_of never calls null.
  if (!guard || !fn) return;
  **guard = fn;
}

int64_t day_start_of(AppState& state, int64_t t) {
  DayStartFn fn = &utc_day_start;
  // A poisoned lock leaves fn at UTC midnight.
  if (auto guard = state.day_start.read()) fn = **guard;
  return fn(t);
}

int64_t utc_day_start(int64_t t) {
  constexpr int64_t DAY = 86'400;
  // The % operator truncates toward zero, so a negative t gives a negative remainder. Adding DAY
  // floors it instead. For t = -1, r becomes 86399 and the result is -86400. For t = 90000, r is
  // 3600 and the result is 86400.
  int64_t r = t % DAY;
  if (r < 0) r += DAY;
  return t - r;
}

}  // namespace api::state
