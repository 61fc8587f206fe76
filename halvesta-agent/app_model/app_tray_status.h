#pragma once
// The tray's status line, read from the agent state on every pass of the
// shell's loop, hidden window or not. Reads only what the line needs: the
// model slot, the pause deadline, the extension's last check and the number of
// paired Outlook add-ins.
#include <optional>
#include <string>

#include "api/state/state.h"

namespace halvesta_agent::app_model {

// The pause deadline as local "HH:MM" while paused; none otherwise.
std::optional<std::string> pause_text(const api::state::AppState& state);

// Connected: the extension has checked in and its native host is registered,
// or an Outlook add-in is paired (a store error counts as none).
bool mail_client_connected(api::state::AppState& state, bool native_host_registered);

// The policy's console address when it is not blank after trimming; returned untrimmed.
std::optional<std::string> console_url(api::state::AppState& state);

// `tray_status_text` over the agent state.
std::string tray_status(api::state::AppState& state, bool native_host_registered);

}  // namespace halvesta_agent::app_model
