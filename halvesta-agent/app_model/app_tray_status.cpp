/*
 * Builds the tray's status line from the live agent state: whether a model is loaded, the pause
 * deadline as text and whether a mail client counts as connected all go to tray_status_text, and
 * console_url gives the policy's console address when it has any non-space character.
 */
#include "app_model/app_tray_status.h"

#include "api/state/client_checks.h"
#include "app_model/app_time.h"
#include "app_model/app_view_builder.h"

namespace halvesta_agent::app_model {
namespace {

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::optional<std::string> console_url(api::state::AppState& state) {
  auto address = api::state::policy(state).console_url;
  // A missing address and one made only of white space both give none, so a blank policy value
  // offers no console address.
  if (!address || is_blank(*address)) return std::nullopt;
  return address;
}

std::optional<std::string> pause_text(const api::state::AppState& state) {
  uint64_t deadline = state.paused_until.load();
  // The pause ends at the deadline itself: a clock equal to paused_until already counts as not
  // paused.
  if (state.now_unix() >= deadline) return std::nullopt;
  return hour_minute_text(static_cast<int64_t>(deadline));
}

bool mail_client_connected(api::state::AppState& state, bool native_host_registered) {
  // The extension counts only while its native host is registered; without that, a paired Outlook
  // add-in is the only way to count as connected.
  if (native_host_registered && api::state::last_check_time(state, EXTENSION_CLIENT)) return true;
  return api::state::count_clients_of_kind(state, OUTLOOK_CLIENT) > 0;
}

std::string tray_status(api::state::AppState& state, bool native_host_registered) {
  return tray_status_text(api::state::model_loaded(state), pause_text(state),
                          mail_client_connected(state, native_host_registered));
}

}  // namespace halvesta_agent::app_model
