#pragma once
// The desktop shell's event loop: GLib's main loop on the main thread (run by
// the desktop module's GTK), the tray icon and its menu, the app window and
// the threads that feed the loop.
// Every tray click, menu click, page action, show request and update result is
// a `ShellEvent`; each one that does something is followed by one pass that
// re-reads the agent state and the store, pushes the page's view when it
// changed, updates the tray, and sets the next timer wake. Nothing else in the
// agent calls into the shell.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "api/state/state.h"
#include "app_model/app_commands.h"
#include "core/error.h"
#include "paths/show_event.h"

namespace halvesta_agent::tray {

struct ShellOptions {
  // The show-window signal when this agent created it; it must outlive the process's loop.
  paths::ShowEvent* show_event = nullptr;
  std::optional<std::filesystem::path> shipped_bundle;  // --shipped-bundle
  bool first_run = false;                               // --first-run
  bool window = false;                                  // --window
  // A descriptor that turns readable on SIGINT or SIGTERM and stays so: both quit as the menu's Quit does.
  int stop_signal_fd = -1;
};

struct ShellStart {
  std::shared_ptr<api::state::AppState> state;
  uint16_t port = 0;
  // Stops the agent at Quit (serve's stop, the one a headless agent runs);
  // `close_ui` removes the tray icon and the window once agent.json is gone.
  std::function<void(const std::function<void()>& close_ui)> stop;
};

// Runs the shell on the main thread. Once the loop runs it never returns: Quit
// ends the process with status 0. It returns an error only when no desktop
// can be reached (no display, or the desktop module missing or not loading),
// before it has taken or changed anything, so that the caller can run on
// headless.
core::Result<void> run(ShellStart start, ShellOptions options);

// Body of the "halvesta-show" thread: each signal posts one ShowWindow.
void listen_for_show_requests(app_model::EventProxy proxy, paths::ShowEvent& event);

// The tray's click handlers: they only post events.
void forward_menu_event(const app_model::EventProxy& proxy, int32_t menu_id);
void forward_tray_icon_event(const app_model::EventProxy& proxy, app_model::event::MouseButton button);

// The ids the tray menu's entries carry over D-Bus, and back.
int32_t dbus_menu_id(std::string_view item_id);
std::optional<std::string> item_id_for_dbus(int32_t menu_id);

}  // namespace halvesta_agent::tray
