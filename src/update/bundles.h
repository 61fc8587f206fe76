#pragma once
// Installed model bundles under <data folder>/bundles: one folder per version,
// the markers "current" and "previous" naming the active version and the one
// before it, and the crash-safe writes that keep the markers pointing at whole
// folders. No function here keeps state between calls.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "infer/keys.h"

namespace update {

inline constexpr std::string_view CURRENT_MARKER = "current";
inline constexpr std::string_view PREVIOUS_MARKER = "previous";
inline constexpr std::string_view STAGING_PREFIX = ".staging-";
inline constexpr std::string_view OLD_COPY_PREFIX = ".old-";

std::filesystem::path bundles_dir(const std::filesystem::path& root);

// 1 to 64 of [A-Za-z0-9+._-], starting with a letter or digit, no "..", not
// ending in '.', not "current"/"previous", and no Windows device name as stem.
// The one check on a version or file name from outside before it joins a path.
bool is_plain_name(std::string_view text);

// Creates or truncates `path`, writes all of `bytes` and flushes the file to
// disk. A partly written file stays on failure.
core::Result<void> write_all_and_flush(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` atomically (core::write_file_atomic: current -> current.tmp, then
// renamed) and flushes the folder, so readers and a power cut see the old content
// or the new one.
core::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Flushes a folder's entries (renames, new and removed names) to disk.
core::Result<void> sync_dir(const std::filesystem::path& dir);

// A marker's version: the file as UTF-8, trimmed, and a plain name; otherwise none.
std::optional<std::string> read_marker(const std::filesystem::path& root, std::string_view marker);

// bundles/<current> when the marker names a plain version whose folder exists.
std::optional<std::filesystem::path> current_bundle_dir(const std::filesystem::path& root);

// Writes `version` into "current", or deletes the marker when there is none or
// it is not a plain name (a missing marker is no error).
core::Result<void> set_current_bundle(const std::filesystem::path& root, const std::optional<std::string>& version);

// The start-up choice: the folder of "current", else of "previous", that
// verifies against `keys` and the agent's contract version; none otherwise.
// A folder that does not verify is logged and skipped; no marker is rewritten.
std::optional<std::filesystem::path> installed_bundle(const std::filesystem::path& root, const infer::KeyList& keys);

}  // namespace update
