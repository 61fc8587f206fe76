/*
 * Answers the character-class questions of normalisers and pre-tokenizers. ASCII is decided by
 * direct comparisons, and other code points by ICU's general-category mask or binary properties.
 * Fixed ranges and a fixed table decide the control and CJK cases.
 */
#include "tokenize/tokenizer_json_unicode.h"

#include <algorithm>
#include <iterator>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/text.h"

namespace tokenizer_json::uni {

namespace {
// The mask has one bit per general category, so each test against a group such as U_GC_P_MASK is a
// single AND.
int category_mask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }
}  // namespace

bool is_whitespace(char32_t c) { return core::text::is_white_space(c); }

bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) {
    // These four runs take every printable ASCII character that is not a letter or digit,
    // including symbols such as '$' and '+' that Unicode places in S*; above ASCII only P* counts.
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
  }
  return (category_mask(c) & U_GC_P_MASK) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (category_mask(c) & U_GC_N_MASK) != 0;
}

bool is_bert_control(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7f;
  // Code points from 0x80 through 0x9F are the C1 controls, category Cc.
  if (c <= 0x9f) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD)) return true;
  // The format characters the reference library knows: a fixed table from an older
  // Unicode version, not the current Cf category. Unassigned code points (Cn) are kept.
  struct Span {
    char32_t first, last;
  };
  static constexpr Span FORMAT[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  // upper_bound finds the first span starting after c, so only the span before it can hold c; this
  // needs the table sorted by first and its spans disjoint.
  auto it = std::upper_bound(std::begin(FORMAT), std::end(FORMAT), c,
                             [](char32_t x, const Span& s) { return x < s.first; });
  return it != std::begin(FORMAT) && c <= std::prev(it)->last;
}

bool is_mark_nonspacing(char32_t c) {
  if (c < 0x80) return false;
  return (category_mask(c) & U_GC_MN_MASK) != 0;
}

bool is_word_char(char32_t c) {
  // OR-ing with 0x20 maps 'A'..'Z' onto 'a'..'z', and no other ASCII value lands in that range.
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (c == 0x200C || c == 0x200D) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         (category_mask(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_mark(char32_t c) {
  if (c < 0x80) return false;
  return (category_mask(c) & U_GC_M_MASK) != 0;
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // A lone code point has no casing context, so Final_Sigma never applies: the
  // mapping is the context-free full lower case.
  UChar src[2];
  int32_t src_len = 0;
  // One code point takes one or two UTF-16 units, which is why src has room for two.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules, so no language-specific casing applies; a result
  // longer than dst leaves c unchanged.
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    // U16_NEXT joins surrogate pairs back into code points.
    U16_NEXT(dst, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

}  // namespace tokenizer_json::uni
