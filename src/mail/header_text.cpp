/*
 * Turns raw header text into readable UTF-8. decode_encoded_words finds each RFC 2047 word with
 * the shared encoded_word pattern and decodes its payload with decode_b or decode_q. It converts
 * the resulting bytes through decode_charset, whose label goes through normalise_label and
 * choose_encoding, and joins the pieces before a final collapse_space. A word whose payload fails
 * to decode is copied as written. trim_space, collapse_space and strip_comments are also called on
 * their own by other header code.
 */
#include "mail/header_text.h"

#include <array>

#include "core/text.h"
#include "mail/charset_decode.h"
#include "mail/patterns.h"

namespace mail {

namespace {

using core::text::is_space;
using core::text::next_scalar;

// Labels that read as windows-1252 before the standard's table is consulted.
constexpr std::array<std::string_view, 18> LATIN1_LABELS = {
    "l1",        "ansi",       "ascii",      "cp819",      "latin1",      "ibm819",
    "cp1252",    "latin-1",    "iso88591",   "us-ascii",   "x-cp1252",    "iso8859-1",
    "iso-8859-1", "iso_8859-1", "iso-ir-100", "csisolatin1", "windows-1252", "ansi_x3.4-1968",
};

// Reduces a charset label to the form the lookups compare: trimmed, lower case, surrounding quotes
// removed, and cut at the first "*", which drops an RFC 2231 language suffix; ` "ISO-8859-1*en" `
// becomes "iso-8859-1".
std::string normalise_label(std::string_view label) {
  std::string l = core::text::to_lower(core::text::trim_space(label));
  size_t b = 0, e = l.size();
  while (b < e && (l[b] == '\'' || l[b] == '"')) ++b;
  while (e > b && (l[e - 1] == '\'' || l[e - 1] == '"')) --e;
  l = l.substr(b, e - b);
  if (size_t star = l.find('*'); star != std::string::npos) l.resize(star);
  return l;
}

// The standard's "get an encoding": ASCII white space trimmed, ASCII lower case.
std::optional<encoding::Encoding> get_encoding(std::string_view label) {
  const auto ascii_ws = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (!label.empty() && ascii_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_ws(label.back())) label.remove_suffix(1);
  return encoding::lookup_label(core::text::ascii_lower(label));
}

// No label means UTF-8. LATIN1_LABELS is checked first, so those names always yield windows-1252;
// an unknown label, and one naming the replacement encoding, both fall back to UTF-8.
encoding::Encoding choose_encoding(std::optional<std::string_view> label) {
  using encoding::Encoding;
  if (!label) return Encoding::utf_8;
  std::string l = normalise_label(*label);
  for (std::string_view latin1 : LATIN1_LABELS)
    if (l == latin1) return Encoding::windows_1252;
  auto e = get_encoding(l);
  if (!e || *e == Encoding::replacement) return Encoding::utf_8;
  return *e;
}

// An empty text also counts as white space only.
bool is_space_only(std::string_view s) {
  size_t p = 0;
  while (p < s.size())
    if (!is_space(next_scalar(s, p))) return false;
  return true;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient about stray characters, strict about the final group. Bytes are
// emitted as the sextets arrive; "=" after two or three sextets pads the group.
std::optional<std::string> decode_b(std::string_view text) {
  // Any byte at or above 0x80 rejects the whole word, so the caller keeps it as written.
  for (unsigned char c : text)
    if (c >= 0x80) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int held = 0, pads = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      if (held < 2) continue;
      // Padding that completes the group ends decoding: "QQ==" holds two sextets, writes 0x41,
      // then two pads make four.
      if (held + ++pads == 4) return out;
      continue;
    }
    int v = base64_value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    ++held;
    // Each new sextet completes a byte: after two sextets the top 8 of 12 bits, after three bits
    // 2..9 of 18, after four the low 8 of 24.
    if (held == 2) out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    else if (held == 3) out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    else if (held == 4) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      held = 0;
      pads = 0;
    }
    if (pads > 0 && held + pads == 4) return out;
  }
  // A group left open without padding, such as "QQ", rejects the word.
  if (held != 0) return std::nullopt;
  return out;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Q decoding never fails. The first pass replaces each non-ASCII scalar, whatever its length, with
// one "?". The second pass turns "=XX" with two hex digits into that byte and "_" into a space,
// and keeps any other "=" literally.
std::string decode_q(std::string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  size_t p = 0;
  while (p < text.size()) {
    size_t start = p;
    next_scalar(text, p);
    if (static_cast<unsigned char>(text[start]) >= 0x80) ascii.push_back('?');
    else ascii.push_back(text[start]);
  }
  std::string out;
  out.reserve(ascii.size());
  for (size_t i = 0; i < ascii.size(); ++i) {
    char c = ascii[i];
    if (c == '=' && i + 2 < ascii.size() && hex_value(ascii[i + 1]) >= 0 && hex_value(ascii[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(ascii[i + 1]) * 16 + hex_value(ascii[i + 2])));
      i += 2;
    } else if (c == '_') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string trim_space(std::string_view s) { return core::text::trim_space(s); }

// Copies each non-space scalar's bytes unchanged and emits a run only when content follows it and
// something was already written, which is how runs at either end vanish. Only U+000A is counted,
// so "a\r\n\r\nb" gives "a\nb" and "a\r\n b" gives "a b".
std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t p = 0;
  bool in_run = false;
  int line_feeds = 0;
  while (p < s.size()) {
    size_t start = p;
    char32_t c = next_scalar(s, p);
    if (is_space(c)) {
      in_run = true;
      if (c == U'\n') ++line_feeds;
      continue;
    }
    if (in_run && !out.empty()) out.push_back(line_feeds >= 2 ? '\n' : ' ');
    in_run = false;
    line_feeds = 0;
    out.append(s.substr(start, p - start));  // original bytes, even when invalid
  }
  return out;
}

std::string strip_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0) out.push_back(c);
  }
  return out;
}

std::string decode_charset(std::string_view bytes, std::optional<std::string_view> label) {
  return encoding::decode(bytes, choose_encoding(label));
}

std::string decode_encoded_words(std::string_view value) {
  // Without "=?" no encoded word can occur, so only white space is collapsed.
  if (value.find("=?") == std::string_view::npos) return collapse_space(value);
  // Groups used below: 0 the whole word, 1 the charset label, 2 the encoding letter, 3 the encoded
  // text.
  const RE2& re = patterns::encoded_word();
  std::string out;
  out.reserve(value.size());
  bool previous_decoded = false;
  size_t pos = 0;
  re2::StringPiece groups[4];
  while (pos <= value.size() &&
         re.Match(re2::StringPiece(value.data(), value.size()), pos, value.size(), RE2::UNANCHORED, groups, 4)) {
    size_t match_start = static_cast<size_t>(groups[0].data() - value.data());
    size_t match_end = match_start + groups[0].size();
    std::string_view gap = value.substr(pos, match_start - pos);
    std::string_view letter(groups[2].data(), groups[2].size());
    std::string_view encoded(groups[3].data(), groups[3].size());
    std::optional<std::string> bytes =
        (letter == "b" || letter == "B") ? decode_b(encoded) : std::optional<std::string>(decode_q(encoded));
    if (bytes) {
      // A gap of white space between two decoded words is dropped, so "=?utf-8?Q?a?=
      // =?utf-8?Q?b?=" gives "ab"; any other gap is kept.
      if (!(previous_decoded && is_space_only(gap))) out.append(gap);
      out += decode_charset(*bytes, std::string_view(groups[1].data(), groups[1].size()));
      previous_decoded = true;
    } else {
      // The undecodable word is copied verbatim and clears previous_decoded, so the gap after it
      // survives.
      out.append(gap);
      out.append(groups[0].data(), groups[0].size());
      previous_decoded = false;
    }
    pos = match_end;
  }
  out.append(value.substr(std::min(pos, value.size())));
  return collapse_space(out);
}

}  // namespace mail
