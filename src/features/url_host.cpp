/*
 * Converts host names to their ASCII form and recognises IP-literal hosts. host_to_ascii
 * lower-cases a host and leaves ASCII, IP-like or over-long hosts alone. Other hosts go through
 * the ICU "uts46" normaliser in uts46_map, and each non-ASCII label that split_dots yields is
 * punycode-encoded. decode_punycode turns a single "xn--" label back into Unicode. Each failure
 * path returns input text rather than an error.
 */
#include "features/url_host.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "features/punycode.h"

namespace features::url {
namespace {

// Longest "xn--" payload that is decoded; longer labels are not DNS labels anyway.
constexpr size_t MAX_PUNYCODE_INPUT = 512;

// Bytes are compared as unsigned, so every byte of a multi-byte UTF-8 sequence fails the test; an
// empty view counts as ASCII.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Always yields at least one piece: "" gives one empty piece, "a..b" gives "a", "" and "b", and a
// trailing dot gives a trailing empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// UTS #46 "map, then normalise": disallowed code points come out as U+FFFD and
// "xn--" labels are left alone (unlike uidna_nameToASCII, which would decode and
// re-validate them).
std::string uts46_map(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // Looked up once per process; a null instance makes every call return the failure marker, which
  // host_to_ascii treats like a disallowed code point.
  static const icu::Normalizer2* uts46 = icu::Normalizer2::getInstance(nullptr, "uts46", UNORM2_COMPOSE, status);
  if (uts46 == nullptr) return std::string("\xEF\xBF\xBD");
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Reset because ICU calls do nothing when handed a status that already reports failure.
  status = U_ZERO_ERROR;
  icu::UnicodeString mapped = uts46->normalize(in, status);
  if (U_FAILURE(status)) return std::string("\xEF\xBF\xBD");
  std::string out;
  mapped.toUTF8String(out);
  return out;
}

}  // namespace

std::pair<std::string, std::string> host_to_ascii(std::string_view host) {
  std::string lower = core::text::to_lower(host);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower.empty() || is_ascii(lower)) return {lower, lower};
  // Both tests run on the lower-cased text; the length limit counts scalars, not bytes.
  if (host_is_ip(lower) || core::text::scalar_count(lower) > MAX_IDNA_HOST) return {lower, lower};

  const std::string mapped = uts46_map(lower);
  if (mapped.find("\xEF\xBF\xBD") != std::string::npos || core::text::scalar_count(mapped) > MAX_IDNA_HOST)
    return {lower, lower};

  std::string ascii;
  bool first = true;
  for (std::string_view label : split_dots(mapped)) {
    if (!first) ascii.push_back('.');
    first = false;
    if (is_ascii(label)) {
      ascii.append(label);
      continue;
    }
    // A label that fails to encode is appended as mapped, without the "xn--" prefix.
    const auto encoded = punycode::encode(core::text::decode_utf8(label));
    if (encoded) {
      ascii.append("xn--");
      ascii.append(*encoded);
    } else {
      ascii.append(label);
    }
  }
  // The second value is the lower-cased input, not the mapped text.
  return {ascii, lower};
}

bool host_is_ip(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  const auto parts = split_dots(host);
  const auto all_digits = [](std::string_view p) { return std::all_of(p.begin(), p.end(), is_digit); };
  const bool dotted_quad = parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [&](std::string_view p) {
    return !p.empty() && p.size() <= 3 && all_digits(p);
  });
  if (dotted_quad) {
    return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
      int v = 0;
      for (char c : p) v = v * 10 + (c - '0');
      return v <= 255;
    });
  }
  if (parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) {
    if (p.empty()) return false;
    if (all_digits(p)) return true;
    // At least one hex digit must follow "0x", and only lower-case hex digits pass.
    return p.size() > 2 && p.starts_with("0x") && std::all_of(p.begin() + 2, p.end(), is_lower_hex);
  });
}

std::string decode_punycode(std::string_view label) {
  if (label.size() <= 3 || !label.starts_with("xn--")) return std::string(label);
  const std::string_view rest = label.substr(4);
  // Over-long or non-ASCII payloads are returned unchanged without calling the decoder.
  if (rest.size() > MAX_PUNYCODE_INPUT || !is_ascii(rest)) return std::string(label);
  const auto decoded = punycode::decode(rest);
  if (!decoded) return std::string(label);
  return core::text::to_utf8(*decoded);
}

}  // namespace features::url
