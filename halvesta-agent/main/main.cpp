// halvesta-agent: command line entry.
//
// Exit statuses: 0 success (and --help, --version), 1 a subcommand failed,
// 2 the command line did not parse.
#include <csignal>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/commands.h"
#include "main/entry.h"
#include "platform/stop_signal.h"

int main(int argc, char** argv) {
  using halvesta_agent::report_error;
  // Libraries loaded with the program may already run threads with the stop
  // signals unblocked: handlers, not masks, decide what SIGINT and SIGTERM do.
  platform::stop_signal::install();
  // A reader that went away (`scan ... | head -c1`) is a failed write that the
  // commands report, not a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return halvesta_agent::run_main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    // Input too large for the memory at hand fails the command instead of aborting.
    return report_error(core::Error(core::ErrorKind::OutOfMemory, "out of memory"));
  } catch (const std::length_error&) {
    // A size past what a container can hold: the same failure, found before allocating.
    return report_error(core::Error(core::ErrorKind::OutOfMemory, "out of memory"));
  }
}
