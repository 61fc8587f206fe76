/*
 * Reduces text to skeletons and folds look-alike characters through the confusable map.
 * is_disguised_brand combines both with the record from get(): it lower-cases a token, lets real
 * brands through, takes the token's skeleton and looks it up in the brand skeleton index.
 */
#include "features/skeleton.h"

#include <algorithm>

#include "core/text.h"

namespace features::data {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Skeletons of at most this many characters say too little to name a brand.
constexpr size_t MIN_SKELETON_CHARS = 4;

}  // namespace

// Lower-casing happens both before NFKC and after replacement, because a prototype can be upper
// case; data_test shows the map sending '0' to "O".
std::string skeleton(const ConfusableMap& confusables, std::string_view text) {
  const std::string folded = core::text::nfkc(core::text::to_lower(text));
  std::string replaced;
  replaced.reserve(folded.size());
  for (size_t pos = 0; pos < folded.size();) {
    const char32_t c = core::text::next_scalar(folded, pos);
    const auto it = confusables.find(c);
    if (it != confusables.end()) {
      replaced.append(it->second);
    } else {
      core::text::append_utf8(replaced, c);
    }
  }
  return core::text::to_lower(replaced);
}

std::string fold_confusables(const ConfusableMap& confusables, std::string_view text) {
  // All-ASCII text skips the scan, and ASCII characters are never looked up here, even the ones
  // the map lists.
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = core::text::next_scalar(text, pos);
    if (c >= 0x80) {
      const auto it = confusables.find(c);
      if (it != confusables.end()) {
        out.append(it->second);
        continue;
      }
    }
    core::text::append_utf8(out, c);
  }
  return out;
}

bool is_disguised_brand(std::string_view sender_label, std::string_view token) {
  const std::string lower = core::text::to_lower(token);
  if (lower.empty()) return false;
  const FeatureData& data = get();
  // A token spelled exactly as a brand is that brand, not a disguise.
  if (data.brand_set.contains(lower)) return false;
  const std::string skel = skeleton(data.confusables, lower);
  // Skeletons shorter than four scalars are rejected, e.g. one of three letters.
  if (core::text::scalar_count(skel) < MIN_SKELETON_CHARS) return false;
  const auto it = data.skeleton_index.find(skel);
  if (it == data.skeleton_index.end()) return false;
  // True when any brand with this skeleton differs from the sender's label.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](size_t i) { return data.brands[i] != sender_label; });
}

}  // namespace features::data
