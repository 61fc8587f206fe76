#pragma once
// Unicode text helpers. Strings are UTF-8 in std::string; positions and lengths
// given in "scalars" count Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::text {

inline constexpr char32_t REPLACEMENT = U'\uFFFD';

// Decodes UTF-8; every maximal invalid subsequence becomes one U+FFFD
// (the WHATWG UTF-8 decoder's rule).
std::u32string decode_utf8(std::string_view bytes);
// Replaces invalid UTF-8 as decode_utf8 does and returns UTF-8.
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 without control characters (C0, DEL, C1) or the line and
// paragraph separators: text that may stand in one log line or a settings key.
bool is_single_line_text(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);
std::string to_utf8(std::u32string_view s);

// Reads the scalar at byte offset `pos` of valid UTF-8 and advances `pos`.
// Invalid bytes read as U+FFFD, one byte at a time.
char32_t next_scalar(std::string_view s, size_t& pos);

size_t scalar_count(std::string_view utf8);
// Scalars [start, end) of a UTF-8 string, clamped to its length.
std::string substr_scalars(std::string_view utf8, size_t start, size_t end);

// Unicode White_Space.
bool is_white_space(char32_t c);
// White_Space plus U+2800 BRAILLE PATTERN BLANK: the white space of mail intake and features.
bool is_space(char32_t c);

// Trims is_space characters from both ends.
std::string trim_space(std::string_view s);
std::u32string trim_space(std::u32string_view s);
// Trims White_Space alone (U+2800 stays), for texts where U+2800 is content.
std::string_view trim_white_space(std::string_view s);
std::u32string_view trim_white_space(std::u32string_view s);

// Length of the UTF-8 sequence that `lead` starts (1 for a byte that starts none).
inline size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Full Unicode lower-casing (root locale, Final_Sigma applied).
std::string to_lower(std::string_view s);
std::u32string to_lower(std::u32string_view s);
// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);
void ascii_lower_in_place(std::string& s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Unicode normalisation form KC.
std::string nfkc(std::string_view s);

// Character properties (ICU).
bool is_alphabetic(char32_t c);
bool is_uppercase(char32_t c);

}  // namespace core::text
