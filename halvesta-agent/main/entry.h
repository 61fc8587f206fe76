#pragma once
// The agent's start-up: command line, data folder (with the earlier product's
// folder moved into place once), logging, the move report, and the subcommand.
#include <string>
#include <vector>

namespace halvesta_agent {

// `args` without the program's own path; the exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace halvesta_agent
