/*
 * UTF-8 helpers built on one strict decoder, utf8_seq, which accepts only well-formed sequences
 * (no overlongs, surrogates or values past U+10FFFF) and reports how many bytes of a bad one to
 * replace. Decoding, repair, validation, stepping and trimming all go through it, so they agree on
 * where U+FFFD goes, and validation skips ASCII eight bytes at a time. Lowering and NFKC hand
 * non-ASCII text to ICU, with ASCII-only and oversized inputs handled locally.
 */
#include "core/text.h"

#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace core::text {

namespace {

// Length of the UTF-8 sequence starting at s[pos] when it is well formed, else 0;
// `bad_len` is the length of the maximal invalid subsequence to replace.
size_t utf8_seq(std::string_view s, size_t pos, char32_t& out, size_t& bad_len) {
  // Bytes are read as unsigned so comparisons against 0x80 and above hold even where char is
  // signed.
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(pos);
  if (c < 0x80) { out = c; return 1; }
  size_t need;
  char32_t cp;
  // lo and hi bound only the first continuation byte: E0 needs A0 or more to exclude overlong
  // forms, ED stops at 9F to exclude surrogates, and F0 from 90 and F4 to 8F keep four-byte values
  // in U+10000..U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else { bad_len = 1; return 0; }
  size_t i = 1;
  for (; i <= need; ++i) {
    // bad_len = i covers the lead and the continuation bytes already accepted: E2 82 at the end of
    // input gives bad_len 2, one replacement for both bytes.
    if (pos + i >= s.size()) { bad_len = i; return 0; }
    uint8_t d = b(pos + i);
    if (d < lo || d > hi) { bad_len = i; return 0; }
    lo = 0x80; hi = 0xBF;
    // For C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (d & 0x3F);
  }
  out = cp;
  return need + 1;
}

const icu::Normalizer2* nfkc_instance() {
  UErrorCode st = U_ZERO_ERROR;
  // The normaliser is fetched on the first call and shared after that; a static local is
  // initialised once even with concurrent callers.
  static const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(st);
  return n;
}
std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Each bad subsequence becomes one REPLACEMENT and consumes at least one byte, so there are never
// more scalars than bytes, which is why bytes.size() is reserved.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    size_t bad = 0;
    size_t n = utf8_seq(bytes, pos, cp, bad);
    if (n) { out.push_back(cp); pos += n; }
    else { out.push_back(REPLACEMENT); pos += bad; }
  }
  return out;
}

namespace {

// Offset of the first byte that does not start a well-formed sequence, or
// npos. Bodies are mostly ASCII, which is passed over 8 bytes at a time.
size_t first_invalid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (pos + 8 <= bytes.size()) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + pos, 8);
      // The mask tests the high bit of all eight bytes at once; if none is set the whole word is
      // ASCII and skipped, and memcpy reads it without alignment concerns.
      if (!(w & 0x8080808080808080ull)) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) { ++pos; continue; }
    char32_t cp;
    size_t bad = 0;
    size_t n = utf8_seq(bytes, pos, cp, bad);
    if (!n) return pos;
    pos += n;
  }
  return std::string_view::npos;
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
  size_t pos = first_invalid_utf8(bytes);
  if (pos == std::string_view::npos) return std::string(bytes);
  // Well-formed sequences are copied as they are, which is what decoding
  // and encoding them again would give.
  std::string out;
  // Growth is expected because a one-byte bad subsequence becomes three bytes of U+FFFD.
  out.reserve(bytes.size() + bytes.size() / 2);
  // Everything before pos was already found valid, so it is copied in one piece.
  out.append(bytes.substr(0, pos));
  while (pos < bytes.size()) {
    char32_t cp;
    size_t bad = 0;
    size_t n = utf8_seq(bytes, pos, cp, bad);
    if (n) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

bool is_single_line_text(std::string_view bytes) {
  // Validating first matters because next_scalar turns bad bytes into U+FFFD, which the check
  // below would let through.
  if (!is_valid_utf8(bytes)) return false;
  for (size_t pos = 0; pos < bytes.size();) {
    const char32_t c = next_scalar(bytes, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'\u2028' || c == U'\u2029') return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Values past U+10FFFF and surrogates are written as U+FFFD, so output is always well-formed
  // UTF-8; for example, 0xE9 falls below 0x800 and becomes C3 A9.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// pos must be below s.size(); a bad sequence advances only one byte, unlike decode_utf8, which
// skips bad_len bytes.
char32_t next_scalar(std::string_view s, size_t& pos) {
  char32_t cp;
  size_t bad = 0;
  size_t n = utf8_seq(s, pos, cp, bad);
  if (n) { pos += n; return cp; }
  pos += 1;
  return REPLACEMENT;
}

size_t scalar_count(std::string_view utf8) {
  size_t n = 0;
  // Counts bytes that are not continuation bytes (10xxxxxx): "a", a two-byte and a four-byte
  // sequence give 3.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// start and end are scalar indexes, end exclusive; a start past the text leaves from at the text
// size, so the result is empty, and "abc" with 2 and 10 gives from 2, to 3, "c".
std::string substr_scalars(std::string_view utf8, size_t start, size_t end) {
  if (end <= start) return {};
  size_t pos = 0, idx = 0, from = utf8.size(), to = utf8.size();
  while (pos < utf8.size()) {
    if (idx == start) from = pos;
    if (idx == end) { to = pos; break; }
    next_scalar(utf8, pos);
    ++idx;
  }
  if (from >= to) return {};
  return std::string(utf8.substr(from, to - from));
}

bool is_white_space(char32_t c) {
  // Below 0x80, only space and tab through carriage return count, without calling ICU.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
// U+2800 is not Unicode White_Space but counts as space here.
bool is_space(char32_t c) { return c == 0x2800 || is_white_space(c); }

namespace {

template <typename Pred>
std::u32string_view trim_u32(std::u32string_view s, Pred is_pad) {
  size_t b = 0, e = s.size();
  while (b < e && is_pad(s[b])) ++b;
  while (e > b && is_pad(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Scans in from both ends, so trimming costs what is trimmed, not the text's length.
template <typename Pred>
std::string_view trim_utf8(std::string_view s, Pred is_pad) {
  size_t b = 0;
  while (b < s.size()) {
    size_t next = b;
    if (!is_pad(next_scalar(s, next))) break;
    b = next;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    // A scalar that does not end exactly at `e` is broken UTF-8, which is no padding.
    if (!is_pad(next_scalar(s, next)) || next != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::u32string trim_space(std::u32string_view s) { return std::u32string(trim_u32(s, is_space)); }
std::string trim_space(std::string_view s) { return std::string(trim_utf8(s, is_space)); }
std::u32string_view trim_white_space(std::u32string_view s) { return trim_u32(s, is_white_space); }
std::string_view trim_white_space(std::string_view s) { return trim_utf8(s, is_white_space); }

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) if (c >= 0x80) { ascii = false; break; }
  // ICU strings index with 32-bit ints; texts that large only get ASCII folding.
  if (ascii || s.size() > static_cast<size_t>(INT32_MAX)) return ascii_lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps results independent of the process locale, and full case mapping can
  // change the length.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::u32string to_lower(std::u32string_view s) {
  // Goes through UTF-8, so surrogates and values past U+10FFFF come back as U+FFFD.
  return decode_utf8(to_lower(to_utf8(s)));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  ascii_lower_in_place(out);
  return out;
}

void ascii_lower_in_place(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Only ASCII letters fold; every other byte must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Works on UTF-8 directly: the UTF-16 round trip would hold two more copies of
// the text, each twice its size for Latin text.
static std::string normalize_with(const icu::Normalizer2* n, std::string_view s) {
  std::string valid;
  if (!is_valid_utf8(s)) valid = sanitize_utf8(s);
  // Invalid input is never empty and its repair never is either, so an empty `valid` means s was
  // valid and is used in place.
  const std::string_view in = valid.empty() ? s : std::string_view(valid);
  if (in.size() > static_cast<size_t>(INT32_MAX)) return std::string(in);  // beyond ICU's 32-bit indexes
  const icu::StringPiece piece(in.data(), static_cast<int32_t>(in.size()));
  UErrorCode st = U_ZERO_ERROR;
  // Text that is already normalised is copied without running the normaliser.
  if (n->isNormalizedUTF8(piece, st) && U_SUCCESS(st)) return valid.empty() ? std::string(s) : valid;
  std::string out;
  out.reserve(in.size());
  icu::StringByteSink<std::string> sink(&out);
  st = U_ZERO_ERROR;
  n->normalizeUTF8(0, piece, sink, nullptr, st);
  // On failure the repaired but unnormalised input is returned.
  if (U_FAILURE(st)) return std::string(in);
  return out;
}

std::string nfkc(std::string_view s) { return normalize_with(nfkc_instance(), s); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

}  // namespace core::text
