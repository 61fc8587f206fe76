/*
 * Cuts text by Unicode scalar position. char_excerpt and truncate_chars work directly on the UTF-8
 * string at every call. CharText decodes once into UTF-32 and slices that, for many excerpts of
 * the same text. Both excerpt paths cap the length at MAX_EXCERPT_CHARS through excerpt_length.
 */
#include "explain/text.h"

#include <algorithm>

#include "core/text.h"

namespace explain {
namespace {

// Callers must check start < end first, or the unsigned subtraction wraps. Example: start 10 and
// end 1000 give 300.
uint64_t excerpt_length(uint64_t start, uint64_t end) { return std::min(end - start, MAX_EXCERPT_CHARS); }

}  // namespace

std::string char_excerpt(std::string_view text, uint64_t start, uint64_t end) {
  if (start >= end) return {};
  // Asks for scalars start up to start plus the capped length, so (5, 1000) becomes scalars 5 to
  // 305.
  return core::text::substr_scalars(text, start, start + excerpt_length(start, end));
}

std::string truncate_chars(std::string_view text, uint64_t n) { return core::text::substr_scalars(text, 0, n); }

CharText::CharText(std::string_view utf8) : chars_(core::text::decode_utf8(utf8)) {}

std::string CharText::excerpt(uint64_t start, uint64_t end) const {
  if (start >= end || start >= chars_.size()) return {};
  // Also clamps to the characters left. Example: 1000 characters, start 900 and end 2000 give
  // min(300, 100) = 100.
  const uint64_t len = std::min<uint64_t>(excerpt_length(start, end), chars_.size() - start);
  return core::text::to_utf8(std::u32string_view(chars_).substr(start, len));
}

}  // namespace explain
