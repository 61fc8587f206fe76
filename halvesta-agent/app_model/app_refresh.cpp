/*
 * Carries out the app page's refresh for each pass of the shell's loop. refresh asks refresh_kind
 * whether to do nothing, update only the pairing countdown, or rebuild. A rebuild takes a due
 * model notice, gathers what the shell knows into SnapshotInputs, lets fill_snapshot read the
 * agent state and the store, records onboarding that has just completed, and stores the built view
 * and the refresh time back in the RefreshModel, which carries state from pass to pass. Afterwards
 * push_for decides whether the page needs the view's JSON again, and next_wake_delay decides how
 * long the loop sleeps.
 */
#include "app_model/app_refresh.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "api/console/console_settings.h"
#include "api/state/client_checks.h"
#include "api/state/milestones.h"
#include "api/state/pairing.h"
#include "api/state/status.h"
#include "app_model/app_time.h"
#include "core/text.h"
#include "store/records.h"
#include "store/settings.h"
#include "store/statistics.h"

namespace halvesta_agent::app_model {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds PAIRING_WAKE{1000};
constexpr milliseconds SHORTEST_WAKE{100};
constexpr milliseconds LONGEST_WAKE{60'000};

}  // namespace

// A pass with a command, a change or a show request always rebuilds, even while hidden. A bare
// timer wake does nothing when hidden; when visible it only counts down while a code is shown and
// the last full refresh is under 60 s old, so the view is still rebuilt at least once a minute.
// Example: code shown, last refresh 45 s ago gives Countdown; 61 s ago gives Full.
RefreshKind refresh_kind(const PassFacts& pass, bool pairing_on_display, std::optional<core::Instant> last_refresh,
                         core::Instant now) {
  if (!pass.nothing_happened()) return RefreshKind::Full;
  if (!pass.visible) return RefreshKind::None;
  if (pairing_on_display && last_refresh && now - *last_refresh < FULL_REFRESH_MAX_AGE) return RefreshKind::Countdown;
  return RefreshKind::Full;
}

void apply_countdown(View& view, const PairingShown& pairing, uint64_t now) {
  // Clamped at zero, so an expired code shows "0:00" instead of wrapping: expiry 1000 and now 1130
  // give 0.
  int64_t left = pairing.expiry - static_cast<int64_t>(now);
  view.fields["expires"] = countdown_text(left > 0 ? static_cast<uint64_t>(left) : 0);
}

std::optional<Toast> take_model_toast(api::state::AppState& state, bool visible, core::Instant now) {
  if (!visible) return std::nullopt;
  auto version = api::state::model_toast_due(state);
  if (!version) return std::nullopt;
  // The deadline is 6 s after the pass start on the monotonic clock.
  return Toast{std::move(*version), now + TOAST_DURATION};
}

std::optional<std::string> toast_text(const std::optional<Toast>& toast, core::Instant now) {
  // At the deadline itself the notice already counts as gone.
  if (!toast || now >= toast->deadline) return std::nullopt;
  return toast->text;
}

// Once onboarding is recorded as done this never fires again, so the caller writes its marker at
// most once per recorded state. The extension needs both a check-in and a registered native host;
// one paired Outlook client suffices on its own.
bool onboarding_completes(const ShellSnapshot& s) {
  if (s.onboarding_done) return false;
  if (s.extension_last_check && s.native_host_registered) return true;
  return std::any_of(s.clients.begin(), s.clients.end(),
                     [](const store::ClientInfo& c) { return c.client == OUTLOOK_CLIENT; });
}

std::string console_host(std::string_view address) {
  if (size_t scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  return std::string(address.substr(0, address.find_first_of("/?#")));
}

FilledSnapshot fill_snapshot(api::state::AppState& state, const SnapshotInputs& in) {
  FilledSnapshot out;
  ShellSnapshot& s = out.snapshot;
  auto warn = [&out](std::string_view what, const core::Error& error) {
    out.warnings.push_back("app: " + std::string(what) + ": " + error.message());
  };
  store::Store& db = *state.store;
  const int64_t now = static_cast<int64_t>(in.now);

  s.now = in.now;
  // The pause is shown only while its deadline is still ahead of the agent's clock; a passed
  // deadline leaves paused_until unset.
  if (uint64_t deadline = state.paused_until.load(); state.now_unix() < deadline) s.paused_until = deadline;
  s.pairing = in.pairing;
  s.model = api::state::model_info(state);
  s.extension_last_check = api::state::last_check_time(state, EXTENSION_CLIENT);
  s.extension_first_check = api::state::first_check_time(state, EXTENSION_CLIENT);
  s.native_host_registered = in.native_host_registered;
  s.outlook_last_check = api::state::last_check_time(state, OUTLOOK_CLIENT);
  s.onboarding_done = in.onboarding_done;

  // bounds[13] is the start of today, so today's counts read from it; the day counts take all 15
  // boundaries, one window for each of the 14 bars.
  const auto bounds = day_windows(now);
  if (auto today = store::emails_since(db, bounds[DAY_BARS - 1])) {
    s.today_checked = today->emails;
    s.today_flagged = today->flagged;
  } else {
    warn("today's emails", today.error());
  }
  if (auto days = store::email_day_counts(db, std::vector<int64_t>(bounds.begin(), bounds.end())))
    s.day_counts = std::move(*days);
  else
    warn("the 14 days", days.error());
  if (auto totals = store::label_totals(db))
    s.totals = *totals;
  else
    warn("the totals", totals.error());
  if (auto providers = store::provider_stats(db))
    s.providers = std::move(*providers);
  else
    warn("the mail clients", providers.error());
  if (auto clients = store::list_clients(db))
    s.clients = std::move(*clients);
  else
    warn("the paired clients", clients.error());
  if (auto milestones = api::state::due_milestones(db, now))
    s.milestones = std::move(*milestones);
  else
    warn("the milestones", milestones.error());
  // A failed read of the typical scan time gives no warning and leaves the field's default.
  if (auto ms = store::recent_total_ms(db, TYPICAL_SCAN_SAMPLE); ms) s.typical_scan_ms = *ms;

  s.toast = in.toast;
  s.agent_version = state.agent_version;
  s.update = in.update;
  // An address of only white space counts as none. The group stays empty unless the enrolment read
  // succeeds and finds a record.
  if (auto address = api::state::policy(state).console_url;
      address && !core::text::trim_white_space(*address).empty()) {
    ConsoleShown console{console_host(*address), ""};
    if (auto enrolment = api::console::read_enrolment(db); enrolment && *enrolment) console.group = (*enrolment)->group;
    s.console = std::move(console);
  }
  s.autostart = in.autostart;
  // A failed or absent theme read leaves the snapshot's default theme.
  if (auto theme = store::get_setting(db, THEME_SETTING)) s.theme = theme_from_setting(*theme);
  s.page = in.page;
  return out;
}

RefreshOutcome refresh(RefreshModel& model, api::state::AppState& state, const PassFacts& pass, uint64_t now,
                       const RefreshEnv& env) {
  RefreshOutcome out;
  // The pass start serves the decision, the notice deadline and its expiry check; last_refresh is
  // taken afresh after the rebuild.
  const core::Instant started = state.monotonic.now();
  out.kind = refresh_kind(pass, model.pairing.has_value(), model.last_refresh, started);
  if (out.kind == RefreshKind::None) return out;
  // A countdown only edits the existing view; without a view or a pairing it changes nothing.
  if (out.kind == RefreshKind::Countdown) {
    if (model.view && model.pairing) apply_countdown(*model.view, *model.pairing, now);
    return out;
  }

  // The C library reads the zone once; a zone the user changed since shows
  // from the next full refresh on.
  ::tzset();
  if (auto toast = take_model_toast(state, pass.visible, started)) model.toast = std::move(toast);
  SnapshotInputs in;
  in.now = now;
  in.pairing = model.pairing;
  // An absent callback reads as false.
  in.native_host_registered = env.native_host_registered && env.native_host_registered();
  in.onboarding_done = model.onboarding_done;
  in.toast = toast_text(model.toast, started);
  in.update = model.update;
  in.autostart = env.autostart && env.autostart();
  in.page = model.page;
  FilledSnapshot filled = fill_snapshot(state, in);
  // The view of this pass still shows the onboarding as it was.
  if (onboarding_completes(filled.snapshot)) {
    model.onboarding_done = true;
    out.onboarding_completed = true;
  }
  model.view = build_view(filled.snapshot);
  model.last_refresh = state.monotonic.now();
  out.warnings = std::move(filled.warnings);
  return out;
}

// The whole JSON is compared with what was last pushed, so an unchanged view gives no script;
// keeping last_pushed is the caller's task.
std::optional<Push> push_for(const View& view, std::string_view last_pushed) {
  std::string json = view_to_json(view);
  if (json == last_pushed) return std::nullopt;
  std::string script = view_push_script(json);
  return Push{std::move(json), std::move(script)};
}

// Example: pause 30 s away and notice 2.5 s away give 2500 ms; a pause alone 300 s away gives 60
// s; a notice already over gives 0, raised to 100 ms.
milliseconds next_wake_delay(const WakeFacts& f) {
  if (f.pairing_on_display && f.visible) return PAIRING_WAKE;
  std::optional<milliseconds> soonest;
  if (f.pause_deadline) {
    // A deadline already passed gives 0 rather than wrapping; the seconds are capped at 60 before
    // the conversion.
    uint64_t left = *f.pause_deadline > f.now ? *f.pause_deadline - f.now : 0;
    soonest = std::chrono::duration_cast<milliseconds>(
        std::chrono::seconds(std::min<uint64_t>(left, std::chrono::duration_cast<std::chrono::seconds>(LONGEST_WAKE).count())));
  }
  if (f.toast_deadline) {
    // Rounded up, so that the wake finds the notice's time over.
    auto left = std::chrono::ceil<milliseconds>(*f.toast_deadline - f.monotonic_now);
    if (left < milliseconds::zero()) left = milliseconds::zero();
    soonest = soonest ? std::min(*soonest, left) : left;
  }
  if (!soonest) return LONGEST_WAKE;
  if (*soonest < SHORTEST_WAKE) return SHORTEST_WAKE;
  return std::min(*soonest, LONGEST_WAKE);
}

}  // namespace halvesta_agent::app_model
