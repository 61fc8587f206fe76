#pragma once
// Character-based cuts of message texts. Positions count Unicode scalar values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace explain {

inline constexpr uint64_t MAX_EXCERPT_CHARS = 300;

// The first `n` characters of `text`.
std::string truncate_chars(std::string_view text, uint64_t n);

// One text indexed once, for many excerpts of the same text: the byte offset
// of every 4096th character, so a cut walks at most that many characters and
// the index costs a five-hundredth of the text. Bad bytes read as U+FFFD, as
// everywhere else. The text must outlive this.
class CharText {
 public:
  explicit CharText(std::string_view utf8);
  CharText(const CharText&) = delete;
  CharText& operator=(const CharText&) = delete;
  std::string excerpt(uint64_t start, uint64_t end) const;

 private:
  static constexpr uint64_t STRIDE = 4096;
  size_t byte_offset(uint64_t index) const;  // of character `index`, at most the size

  std::string repaired_;  // the text with bad bytes replaced, when it had some
  std::string_view text_;
  std::vector<size_t> marks_;  // byte offset of character k * STRIDE
  uint64_t size_ = 0;          // characters
};

}  // namespace explain
