#pragma once
// Reading files, and writing files that other programs read.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// Reads a whole file of at most `max_bytes` bytes. Errors carry the OS message
// (core::system_error: "No such file or directory (2)") and a kind (NotFound, Permission, Io). A longer
// file, or a pipe or device that yields more (/dev/zero), is an error of kind
// TooLarge: reading stops one byte past the limit, so memory stays bounded by it.
Result<std::string> read_file(const std::filesystem::path& path,
                              uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

// Reads a file that another process of the user may have replaced: only a
// regular file of at most `max_bytes` bytes, opened without waiting (a FIFO in
// its place neither blocks nor is read) and, unless `follow_link`, not through a
// symbolic link (a link to /dev/zero is refused, not read). Errors: NotFound,
// Permission, Io ("Is a directory (21)" for a folder), TooLarge, and InvalidInput
// "not a regular file".
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes,
                                      bool follow_link = false);

// The writers below refuse, with InvalidInput "not a regular file", to write
// through a symbolic link or into a FIFO, device or socket, and never wait on one.

struct AtomicWrite {
  // Removes whatever an earlier run left at "<path>.tmp" (a file with wider
  // rights, a link) before creating it afresh, instead of refusing it.
  bool fresh_temporary = false;
};

// Writes `data` to "<path>.tmp" (created with mode 0600), flushes it, then renames
// it over `path`, so a reader sees the old file or the new one, never a part.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, AtomicWrite how = {});

// Flushes a folder's entries (renames, new and removed names) to disk, so a
// rename survives a power cut.
Result<void> sync_folder(const std::filesystem::path& dir);

// Creates `path` or truncates it and writes `data` in place (no temporary file), for
// files whose readers take a partial file as absent. With `mode`, a new file is
// created with it and an existing one is set to it before any byte is written, so
// a secret never sits in a file with wider rights.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view data,
                                 std::optional<std::filesystem::perms> mode = std::nullopt);

// Creates `dir` and its missing parents; with `mode`, `dir` itself (not the parents)
// is set to it whether it was made now or existed.
Result<void> create_dirs(const std::filesystem::path& dir,
                         std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace core
