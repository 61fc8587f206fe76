#pragma once
// Subcommands register themselves here; main() builds the command line from them.
#include <CLI/CLI.hpp>

#include <functional>
#include <string_view>

#include "core/error.h"

namespace halvesta_agent {

// The version every subcommand reports and passes on.
inline constexpr std::string_view AGENT_VERSION = HALVESTA_VERSION;  // the CMake project version

// Adds a subcommand to `app` and returns the function that runs it after parsing
// (its return value is the exit status).
using CommandSetup = std::function<std::function<int()>(CLI::App& app)>;

struct RegisterCommand {
  explicit RegisterCommand(CommandSetup setup);
};

// Writes "Error: " and the error with its context phrases to standard error and
// returns the exit status of a failed subcommand (1).
int report_error(const core::Error& error);

}  // namespace halvesta_agent
