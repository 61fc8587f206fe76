#pragma once
// Starting a helper program (the browser through xdg-open, an installer)
// without a shell: the program is looked up on PATH and gets its arguments as
// a vector, so no character of an address or a path is ever interpreted.
#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

// Starts `program` with `args` and does not wait for it; a background thread
// reaps it so that it leaves no zombie. The child gets this process's
// environment without HALVESTA_STORE_KEY_HEX. Errors: the program could not be
// started ("No such file or directory (2)").
core::Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The process environment without the variables that must not reach another
// program.
std::vector<std::string> child_environment();

}  // namespace platform
