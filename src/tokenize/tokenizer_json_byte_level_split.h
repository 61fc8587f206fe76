#pragma once
// The pattern that splits text for byte-level BPE (GPT-2's), matched by hand: the
// regex engine spends most of a byte-level encode on it. Regex uses this matcher
// whenever its pattern is exactly BYTE_LEVEL_PATTERN; the character classes come
// from Oniguruma's own tables, so the matches are the regex engine's.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizer_json {

inline constexpr std::string_view BYTE_LEVEL_PATTERN =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Byte ranges of the successive matches of BYTE_LEVEL_PATTERN in `text` (UTF-8;
// an invalid byte counts as one character of its own). The matches cover the text.
void split_byte_level(std::string_view text, std::vector<std::pair<size_t, size_t>>& out);

}  // namespace tokenizer_json
