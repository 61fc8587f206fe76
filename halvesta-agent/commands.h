#pragma once
// Subcommands register themselves here; main() builds the command line from them.
#include <CLI/CLI.hpp>

#include <functional>

namespace halvesta_agent {

// Adds a subcommand to `app` and returns the function that runs it after parsing
// (its return value is the exit status).
using CommandSetup = std::function<std::function<int()>(CLI::App& app)>;

struct RegisterCommand {
  explicit RegisterCommand(CommandSetup setup);
};

}  // namespace halvesta_agent
