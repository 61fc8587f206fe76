#pragma once
// Text under normalisation, with each character's range in the original text.
//
// Every step that changes the text says, for each character it writes, whether it
// replaces characters of the current text (and how many more it removes) or is
// inserted; inserted characters share the range of the character before them.
// Token offsets are the smallest range of original characters covering the
// ranges of the token's characters.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tokenizer_json {

class Regex;

using Range = std::pair<uint32_t, uint32_t>;  // characters, end exclusive

struct Piece {
  std::u32string chars;
  std::vector<Range> align;  // original range of each character
  uint32_t orig_start = 0;   // where this piece starts in the original text
};

// One written character and how it relates to the current text: change <= 0 means
// it replaces the next character and removes -change more; change > 0 means it is
// inserted.
struct Edit {
  char32_t c;
  int change;
};

// Rewrites `piece` from `edits`, after dropping its first `skip` characters.
void transform(Piece& piece, const std::vector<Edit>& edits, size_t skip = 0);
// Maps each character to one or more characters, the first replacing it.
void map_chars(Piece& piece, const std::function<void(char32_t, std::u32string&)>& fn);
// Keeps the characters for which `keep` holds.
void filter_chars(Piece& piece, const std::function<bool(char32_t)>& keep);
// Puts `text` in front of the first character (nothing for an empty piece).
void prepend(Piece& piece, std::u32string_view text);
// Replaces the given character ranges (sorted, disjoint) with `content`.
void replace_ranges(Piece& piece, const std::vector<std::pair<size_t, size_t>>& ranges,
                    std::u32string_view content);

Piece slice(const Piece& piece, size_t start, size_t end);
// Original range covered by characters [start, end) of the piece.
Range original_range(const Piece& piece, size_t start, size_t end);

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A cut of a piece into alternating match and non-match ranges covering it.
struct Cut {
  size_t start, end;
  bool is_match;
};

// Applies a split behaviour to the cuts and appends the non-empty pieces to `out`;
// a piece that stays whole moves there.
void split_piece(Piece&& piece, std::vector<Cut> cuts, SplitBehavior behavior, std::vector<Piece>& out);
// Cuts where each single character satisfying `pred` is one match.
std::vector<Cut> cut_chars(const Piece& piece, const std::function<bool(char32_t)>& pred);
// Cuts at the matches of `re` (on the piece's UTF-8); `invert` swaps matches and gaps.
core::Result<std::vector<Cut>> cut_regex(const Piece& piece, const Regex& re, bool invert);

// UTF-8 of the characters with the byte offset of each character (and one past the end).
std::string to_utf8(std::u32string_view chars, std::vector<size_t>* byte_offsets);

}  // namespace tokenizer_json
