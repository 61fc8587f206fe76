#pragma once
// Stopping a running agent: one sequence for SIGINT and SIGTERM without a
// shell and for the shell's Quit (which the stop signals also reach there).
#include <filesystem>
#include <functional>
#include <memory>

#include "api/console/link.h"
#include "api/state/state.h"
#include "api/transport/runtime.h"
#include "api/transport/server_handle.h"
#include "paths/show_event.h"

namespace halvesta_agent::serve {

// What `serve` started that a stop has to end.
struct RunningAgent {
  std::shared_ptr<api::transport::ServerHandle> server;
  std::filesystem::path runtime_file;                // agent.json
  std::unique_ptr<api::console::ConsoleTask> console;  // none when not enrolled
  std::shared_ptr<api::state::AppState> state;
  std::unique_ptr<api::transport::Runtime> runtime;
  paths::ShowEvent* show_event = nullptr;  // none without the tray
};

// In this order: the server takes no new connection; agent.json goes, so a
// host or a second start sees the agent gone at once; `close_ui` runs (the
// shell removes its tray icon and window there); requests in progress get the
// server's grace; the console task and then the runtime are ended, each within
// RUNTIME_STOP_LIMIT. Returns when all of it ended. When something outlasts its
// limit, it ends the process with status 0 itself: a thread still running may
// use what a return would free.
void stop_agent(RunningAgent& agent, const std::function<void()>& close_ui = {});

}  // namespace halvesta_agent::serve
