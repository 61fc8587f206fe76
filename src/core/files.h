#pragma once
// Reading files, and writing files that other programs read.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// An error of the OS's errno value: its message ("No such file or directory") and a
// kind (NotFound, Permission, Io, ...).
Error os_error(int err);

// Reads a whole file of at most `max_bytes` bytes. Errors carry the OS message
// ("No such file or directory") and a kind (NotFound, Permission, Io). A longer
// file, or a pipe or device that yields more (/dev/zero), is an error of kind
// TooLarge: reading stops one byte past the limit, so memory stays bounded by it.
Result<std::string> read_file(const std::filesystem::path& path,
                              uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

// Writes `data` to "<path>.tmp", flushes it, then renames it over `path`, so a
// reader sees the old file or the new one, never a part.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data);

}  // namespace core
