/*
 * Cuts excerpts from one text by scalar position. The constructor repairs invalid UTF-8 when
 * needed and records a byte offset every STRIDE scalars. excerpt then uses byte_offset to jump to
 * the nearest mark and walks forward from there.
 */
#include "explain/char_text.h"

#include <algorithm>

#include "core/text.h"

namespace explain {
namespace {

uint64_t excerpt_length(uint64_t start, uint64_t end) { return std::min(end - start, MAX_EXCERPT_CHARS); }

}  // namespace

std::string truncate_chars(std::string_view text, uint64_t n) { return core::text::substr_scalars(text, 0, n); }

CharText::CharText(std::string_view utf8) {
  if (!core::text::is_valid_utf8(utf8)) repaired_ = core::text::sanitize_utf8(utf8);
  // repaired_ stays empty only for valid input, so text_ then views the caller's bytes directly.
  text_ = repaired_.empty() ? utf8 : std::string_view(repaired_);
  for (size_t pos = 0; pos < text_.size(); ++size_) {
    if (size_ % STRIDE == 0) marks_.push_back(pos);
    core::text::next_scalar(text_, pos);
  }
}

size_t CharText::byte_offset(uint64_t index) const {
  if (index >= size_) return text_.size();
  size_t pos = marks_[index / STRIDE];
  for (uint64_t i = 0; i < index % STRIDE; ++i) core::text::next_scalar(text_, pos);
  return pos;
}

std::string CharText::excerpt(uint64_t start, uint64_t end) const {
  if (start >= end || start >= size_) return {};
  // The length is capped at MAX_EXCERPT_CHARS and at the text's end: start 400 and end 1000 on a
  // 500-scalar text give 100 scalars.
  const uint64_t len = std::min<uint64_t>(excerpt_length(start, end), size_ - start);
  const size_t from = byte_offset(start);
  size_t to = from;
  for (uint64_t i = 0; i < len; ++i) core::text::next_scalar(text_, to);
  return std::string(text_.substr(from, to - from));
}

}  // namespace explain
