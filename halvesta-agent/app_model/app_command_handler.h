#pragma once
// What each `AppCommand` does to the shell's model and the agent state. The
// reach outside them (the browser, the update tasks, the window, the autostart
// entry, the markers, the log) goes through `CommandEffects`, so the rules run
// without a desktop. Quit is not here: the shell stops the agent itself.
#include <cstdint>
#include <optional>
#include <string>

#include "api/state/state.h"
#include "app_model/app_commands.h"
#include "app_model/app_refresh.h"
#include "update/release.h"

namespace halvesta_agent::app_model {

// The part of the shell's UI-thread state that commands change.
struct CommandModel {
  RefreshModel& refresh;
  std::optional<update::release::UpdateOffer>& offer;  // the release on offer, from the last check
  bool& update_task_running;                           // a release check or download is under way
};

class CommandEffects {
 public:
  virtual ~CommandEffects() = default;
  virtual void open_url(const std::string& address) = 0;
  // Start the task on a thread of its own; false when it did not start.
  virtual bool start_update_check() = 0;
  virtual bool start_update_download(const update::release::UpdateOffer& offer) = 0;
  virtual void set_autostart(bool on) = 0;
  // These three do nothing while no window is open.
  virtual void set_window_theme(Theme theme) = 0;
  virtual void hide_window() = 0;
  virtual void page_ready() = 0;  // the page asks for the whole view again
  virtual void mark_onboarding_done() = 0;
  virtual void warn(const std::string& text) = 0;
};

// The addresses the commands open.
struct CommandPages {
  std::string download;
  std::string help;
};

// Carries out one command (Quit excepted). True when the window must show
// afterwards (a new pairing code is on display).
bool perform_command(const AppCommand& command, CommandModel model, api::state::AppState& state, uint64_t now,
                     CommandEffects& effects, const CommandPages& pages);

}  // namespace halvesta_agent::app_model
