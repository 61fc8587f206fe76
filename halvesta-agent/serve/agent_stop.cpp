#include "serve/agent_stop.h"

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "core/drop_within.h"
#include "main/logging.h"

namespace halvesta_agent::serve {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("halvesta_agent"); }

[[noreturn]] void exit_leaving_threads(const char* what) {
  log()->warn("the {} did not stop within {} s; exiting", what, api::transport::RUNTIME_STOP_LIMIT.count());
  log()->flush();
  std::cout.flush();
  // The lock goes with the process; no destructor may run under the threads left.
  std::_Exit(0);
}

}  // namespace

void stop_agent(RunningAgent& agent, const std::function<void()>& close_ui) {
  agent.server->graceful_stop(api::transport::GRACEFUL_STOP_GRACE);
  std::error_code ec;
  std::filesystem::remove(agent.runtime_file, ec);
  if (close_ui) close_ui();
  if (!agent.server->wait_stopped(api::transport::GRACEFUL_STOP_GRACE + std::chrono::seconds(1)))
    log()->warn("the server did not stop within its grace; ending the requests still open");
  if (agent.show_event != nullptr) agent.show_event->stop();
  // Stopping the console task cuts its requests (a bundle download among them);
  // a round that still holds its thread past the limit is not waited for.
  if (agent.console && !core::drop_within(std::move(agent.console), api::transport::RUNTIME_STOP_LIMIT))
    exit_leaving_threads("console link");
  agent.state.reset();
  // Dropping the runtime ends its tasks: requests still in flight are cut off.
  // A pool thread still finishes its task; one that outlasts the limit (a
  // report waiting on the console) is not waited for.
  if (!api::transport::drop_within(std::move(agent.runtime), api::transport::RUNTIME_STOP_LIMIT))
    exit_leaving_threads("runtime");
}

}  // namespace halvesta_agent::serve
