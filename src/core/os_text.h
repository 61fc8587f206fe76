#pragma once
// How operating-system failures and file paths are shown to people.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace core {

// The system's message followed by the error number in parentheses:
// "No such file or directory (2)".
std::string os_error_text(int err);
// An error with that text as its cause and the kind that fits the number
// (ENOENT: NotFound, EACCES and EPERM: Permission, ...).
Error system_error(int err);
ErrorKind os_error_kind(int err);

// Paths are bytes; their display form is the bytes as text, invalid UTF-8
// replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace core
