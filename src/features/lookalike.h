#pragma once
// Whether a domain label imitates a brand or the sender's label, and where it differs.
// Labels are compared as skeletons, so look-alike characters cost nothing and small
// typing changes cost one or two edits. Lengths and positions count code points.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/data.h"

namespace features::lookalike {

// Labels this long or longer are never matched; this bounds every table at 64x64.
inline constexpr size_t MAX_LABEL_CHARS = 64;

struct LookalikeMatch {
  std::string target;                    // brand label, or the lower-cased sender label
  std::vector<uint64_t> diff_positions;  // in the examined label, ascending, distinct
  uint64_t distance = 0;                 // skeleton edit distance: 0, 1 or 2

  bool operator==(const LookalikeMatch&) const = default;
};

// Optimal string alignment distance over code points (an adjacent swap costs 1).
uint64_t edit_distance(std::u32string_view a, std::u32string_view b);
uint64_t edit_distance(std::string_view a, std::string_view b);

// Positions in `a` where a Levenshtein alignment with `b` edits; empty when either
// side has 64 or more characters.
std::vector<uint64_t> diff_positions(std::u32string_view a, std::u32string_view b);
std::vector<uint64_t> diff_positions(std::string_view a, std::string_view b);

// The closest brand (earliest on ties) within 1 edit (brands under 8 characters) or
// 2; none for a label that is itself a brand or whose skeleton is 3 characters or fewer.
std::optional<LookalikeMatch> brand_lookalike(std::string_view label, const data::FeatureData& data);

// The same test against the one target `sender_label`.
std::optional<LookalikeMatch> sender_lookalike(std::string_view label, std::string_view sender_label,
                                               const data::FeatureData& data);

}  // namespace features::lookalike

namespace features {
using lookalike::LookalikeMatch;
}  // namespace features
