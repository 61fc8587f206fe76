#pragma once
// Character-based cuts of message texts. Positions count Unicode scalar values.
#include <cstdint>
#include <string>
#include <string_view>

namespace explain {

inline constexpr uint64_t MAX_EXCERPT_CHARS = 300;

// The characters from `start` on, at most end - start of them and never more than
// 300; empty unless start < end. A start beyond the text gives an empty excerpt.
std::string char_excerpt(std::string_view text, uint64_t start, uint64_t end);

// The first `n` characters of `text`.
std::string truncate_chars(std::string_view text, uint64_t n);

// One text decoded once, for many excerpts of the same text.
class CharText {
 public:
  explicit CharText(std::string_view utf8);
  std::string excerpt(uint64_t start, uint64_t end) const;

 private:
  std::u32string chars_;
};

}  // namespace explain
