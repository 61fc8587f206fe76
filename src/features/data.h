#pragma once
// The eight embedded feature data lists and the one record they are built into.
//
// `get` builds the record on first use; concurrent first callers wait for that one
// build, and every later read is lock-free because nothing writes to it again.
// The parsers never fail: a line they cannot read is skipped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace features::data {

// Hash for string keys that also accepts string_view without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One code point to its replacement text (UTF-8, one or more code points).
using ConfusableMap = std::unordered_map<char32_t, std::string>;

struct PublicSuffixRules {
  TextSet rules;       // plain rules, ASCII ("xn--") form
  TextSet wildcards;   // X of each "*.X"
  TextSet exceptions;  // X of each "!X"
  uint64_t max_labels = 0;  // a wildcard counts one label more than its X
};

struct FeatureData {
  std::vector<std::string> brands;           // file order
  std::vector<std::string> brand_skeletons;  // skeleton of brands[i]
  ConfusableMap confusables;
  PublicSuffixRules public_suffixes;
  TextMap<std::vector<size_t>> skeleton_index;  // skeleton -> ascending positions in brands
  TextSet brand_set;
  TextSet shorteners;
  TextSet email_service_providers;
  TextSet freemail;
  TextSet risky_tlds;
  TextSet exec_exts;
};

// The process-wide record, built by `load` on the first call.
const FeatureData& get();
// Builds a record from the embedded resources.
FeatureData load();

// One entry per line; '#' starts a comment; entries are trimmed and lower-cased;
// empty lines are dropped and duplicates kept.
std::vector<std::string> parse_list_file(std::string_view text);
// UTS #39 confusables.txt; the first line for a code point wins.
ConfusableMap parse_confusables(std::string_view text);
// The Public Suffix List, ICANN and private sections alike.
PublicSuffixRules parse_public_suffix_list(std::string_view text);

}  // namespace features::data
