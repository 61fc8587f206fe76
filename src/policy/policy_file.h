#pragma once
// Reading a policy: the file policy.json, and the parts of the JSON form that
// the company console's reader takes from an already parsed value.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "policy/policy.h"

namespace policy {

// Deepest JSON nesting accepted in a policy.
inline constexpr size_t MAX_POLICY_DEPTH = 128;
// The largest policy file read; real ones are a few kilobytes.
inline constexpr uint64_t MAX_POLICY_FILE_BYTES = 1 << 20;

// Reads, parses and validates a policy file: a regular file (a link to one is
// followed, as an administrator may place it so) of at most MAX_POLICY_FILE_BYTES.
// Errors: "read policy <path>" with the system's error, "not a regular file" or
// "larger than ... bytes" as cause; "parse policy <path>" with the reader's message
// (line and column); or validate_policy's message unchanged.
core::Result<Policy> load_policy(const std::filesystem::path& path);

// Parses policy JSON text without validating it; a repeated field is an error.
core::Result<Policy> parse_policy(std::string_view text);

// The `thresholds` value as JSON text: null (none), {"suspicious": n,
// "dangerous": n} or [suspicious, dangerous].
core::Result<std::optional<Thresholds>> read_thresholds(std::string_view text);

}  // namespace policy
