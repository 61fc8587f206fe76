#pragma once
// How each pass of the shell's loop brings the app page up to date, as
// decisions the loop carries out: whether to rebuild the view (none, countdown
// or full), the new-model notice and its 6 s, the onboarding that completes by
// itself, the snapshot read from the agent state and the store (with one
// warning per failed read), whether the page needs the view again, and when the
// loop wakes next.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/state/state.h"
#include "app_model/app_view.h"
#include "app_model/app_view_builder.h"
#include "core/monotonic_clock.h"

namespace halvesta_agent::app_model {

inline constexpr std::chrono::seconds FULL_REFRESH_MAX_AGE{60};
inline constexpr std::chrono::seconds TOAST_DURATION{6};
inline constexpr uint64_t TYPICAL_SCAN_SAMPLE = 200;

// What happened in this pass of the loop.
struct PassFacts {
  bool timer_wake = false;
  bool command = false;  // the pass carries out an `AppCommand`
  bool changed = false;
  bool show_request = false;
  bool visible = false;  // the window is, or is about to be, on screen
  bool nothing_happened() const { return timer_wake && !command && !changed && !show_request; }
};

enum class RefreshKind {
  None,       // the window is hidden and nothing happened: the tray alone follows
  Countdown,  // only the pairing code's time left changes; nothing is read
  Full,       // the snapshot is read and the view rebuilt
};

RefreshKind refresh_kind(const PassFacts& pass, bool pairing_on_display, std::optional<core::Instant> last_refresh,
                         core::Instant now);

// Sets the view's "expires" to the time left of the code on display.
void apply_countdown(View& view, const PairingShown& pairing, uint64_t now);

struct Toast {
  std::string text;
  core::Instant deadline;
  bool operator==(const Toast&) const = default;
};
// The new-model notice, taken from the agent state only while the window is
// visible, so that a model installed while it is hidden is announced when it
// is next shown.
std::optional<Toast> take_model_toast(api::state::AppState& state, bool visible, core::Instant now);
// The notice's text until its deadline.
std::optional<std::string> toast_text(const std::optional<Toast>& toast, core::Instant now);

// True when a mail client is connected (the extension has checked in and its
// native host is registered, or an Outlook add-in is paired) and onboarding was
// not yet done.
bool onboarding_completes(const ShellSnapshot& snapshot);

// What the shell knows that the agent state does not.
struct SnapshotInputs {
  uint64_t now = 0;
  std::optional<PairingShown> pairing = std::nullopt;
  bool native_host_registered = false;
  bool onboarding_done = false;
  std::optional<std::string> toast = std::nullopt;
  UpdateShown update = {};
  bool autostart = false;
  Page page = Page::Overview;
};

struct FilledSnapshot {
  ShellSnapshot snapshot;
  std::vector<std::string> warnings;  // "app: <what was read>: <error with causes>"
};

// Reads the agent state and the store once per input. A failed read gives the
// field its empty value and a warning; the snapshot is always complete.
FilledSnapshot fill_snapshot(api::state::AppState& state, const SnapshotInputs& inputs);

// The console's host: the address after "://" (all of it without one), cut
// before the first "/", "?" or "#".
std::string console_host(std::string_view address);

// The ShellState fields that the refresh reads and writes.
struct RefreshModel {
  std::optional<View> view;
  std::optional<core::Instant> last_refresh;
  std::optional<Toast> toast;
  bool onboarding_done = false;
  std::optional<PairingShown> pairing;
  Page page = Page::Overview;
  UpdateShown update;
};

// Reads outside the agent state; only a full refresh calls them.
struct RefreshEnv {
  std::function<bool()> native_host_registered;
  std::function<bool()> autostart;  // off when absent
};

struct RefreshOutcome {
  RefreshKind kind = RefreshKind::None;
  std::vector<std::string> warnings;  // to log as warnings
  bool onboarding_completed = false;  // write the "onboarding-done" marker
};

// The refresh of one pass: decides, then counts down or rebuilds `model.view`.
RefreshOutcome refresh(RefreshModel& model, api::state::AppState& state, const PassFacts& pass, uint64_t now,
                       const RefreshEnv& env);

// The view's JSON and the script that hands it to the page, when it differs
// from what the page last received.
struct Push {
  std::string json;
  std::string script;
};
std::optional<Push> push_for(const View& view, std::string_view last_pushed);

// How long the loop sleeps after a pass: 1 s while a pairing code is on display
// in a visible window; otherwise until a pause or the notice ends, between
// 0.1 s and 60 s; 60 s when neither is pending.
struct WakeFacts {
  bool pairing_on_display = false;
  bool visible = false;
  uint64_t now = 0;
  std::optional<uint64_t> pause_deadline = std::nullopt;  // only while paused
  std::optional<core::Instant> toast_deadline = std::nullopt;
  core::Instant monotonic_now{};
};
std::chrono::milliseconds next_wake_delay(const WakeFacts& facts);

}  // namespace halvesta_agent::app_model
