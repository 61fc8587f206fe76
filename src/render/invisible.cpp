#include "render/invisible.h"
#include "render/rendered.h"

#include <cstdint>
#include <cstring>

#include "core/text.h"

namespace render {

namespace {

bool is_invisible(char32_t c) {
  return c == 0x00AD || (c >= 0x200B && c <= 0x200D) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

// Every invisible character is encoded with a lead byte C2 (U+00AD), E2
// (U+20xx), EF (U+FEFF) or F3 (tag characters), so ASCII and most text is
// passed over a byte at a time without decoding.
bool may_start_invisible(unsigned char b) { return b == 0xC2 || b == 0xE2 || b == 0xEF || b == 0xF3; }

// Whether any of the 8 bytes in `w` may start an invisible character; every
// text node passes through here, so runs without one go 8 bytes at a time.
bool word_may_start_invisible(uint64_t w) {
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  if (!(w & HIGH)) return false;
  auto has_byte = [&](uint8_t b) {
    const uint64_t x = w ^ (ONES * b);
    return ((x - ONES) & ~x & HIGH) != 0;
  };
  return has_byte(0xC2) || has_byte(0xE2) || has_byte(0xEF) || has_byte(0xF3);
}

}  // namespace

bool has_invisible(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (!word_may_start_invisible(w)) {
        i += 8;
        continue;
      }
    }
    if (!may_start_invisible(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    if (is_invisible(core::text::next_scalar(text, i))) return true;
  }
  return false;
}

std::string strip_invisible(std::string_view text, uint64_t& counter, std::string& tag_text) {
  if (!has_invisible(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = core::text::next_scalar(text, i);
    if (!is_invisible(c)) {
      out.append(text, start, i - start);
      continue;
    }
    ++counter;
    if (c >= 0xE0020 && c <= 0xE007E) tag_text.push_back(static_cast<char>(c - 0xE0000));
  }
  return out;
}

}  // namespace render
