#pragma once
// Starting the agent at log-in: one XDG autostart entry,
// <config home>/autostart/halvesta-agent.desktop. Its Exec line is the command
// that starts the agent and its X-GNOME-Autostart-enabled key is the switch, so
// switching off keeps the command, and an Exec line that someone else wrote (a
// package, an administrator) is never replaced.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/user_dirs.h"

namespace platform {

inline constexpr std::string_view AUTOSTART_FILE_NAME = "halvesta-agent.desktop";

// <config home>/autostart/halvesta-agent.desktop.
core::Result<std::filesystem::path> autostart_file(const UserContext& user);

// One argument quoted for an Exec line: in double quotes, with '"', '`', '$'
// and '\' escaped by a backslash and '%' doubled.
std::string quote_exec_arg(std::string_view arg);

// Switching on writes the entry with `exec` when the file is missing or its
// Exec is blank, keeps any other Exec as it is, and marks the entry enabled.
// Switching off marks it disabled and keeps Exec (a missing file stays
// missing). Other keys and comments of an existing file are kept; the file is
// written to a ".tmp" name and renamed. An existing file that cannot be read as
// a key file (or is not a regular file) is left as it is, and that is the error.
core::Result<void> set_autostart(const std::filesystem::path& file, std::string_view exec, bool on);

// On when the file has a non-blank Exec, is not Hidden=true and is not
// X-GNOME-Autostart-enabled=false. A file that cannot be read is off.
bool autostart_enabled(const std::filesystem::path& file);

}  // namespace platform
