// halvesta-agent: command line entry.
//
// Exit statuses: 0 success (and --help, --version), 1 a subcommand failed,
// 2 the command line did not parse.
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  return halvesta_agent::run_main(std::vector<std::string>(argv + 1, argv + argc));
}
