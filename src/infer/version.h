#pragma once
// Model-interface contract versions: "major.minor.patch", and which ones fit.
#include <cstdint>
#include <optional>
#include <string_view>

namespace infer {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  bool operator==(const Version&) const = default;
};

// Trims Unicode White_Space from both ends, then reads exactly three unsigned
// decimal parts separated by '.'. Each part is digits with at most one leading
// '+' and fits 64 bits; anything else (empty parts, signs, suffixes) gives none.
std::optional<Version> parse_version(std::string_view text);

// True when both texts parse and their major and minor numbers are equal.
bool contract_compatible(std::string_view bundle, std::string_view agent);

// `text` without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

}  // namespace infer
