/*
 * Parses contract version texts into three 64-bit parts and compares them. contract_compatible
 * runs parse_version on both sides, which trims white space, splits on dots and hands each piece
 * to parse_part.
 */
#include "infer/version.h"

#include <array>

#include "core/text.h"

namespace infer {

std::string_view trim_white_space(std::string_view text) { return core::text::trim_white_space(text); }

namespace {

std::optional<uint64_t> parse_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: value * 10 + digit fits only while value <= (UINT64_MAX - digit)
    // / 10. With value 1844674407370955161, digit 5 passes but digit 6 fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim_white_space(text);
  std::array<uint64_t, 3> parts{};
  size_t count = 0;
  for (;;) {
    size_t dot = text.find('.');
    if (count == parts.size()) return std::nullopt;
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != parts.size()) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

bool contract_compatible(std::string_view bundle, std::string_view agent) {
  auto a = parse_version(bundle);
  auto b = parse_version(agent);
  return a && b && a->major == b->major && a->minor == b->minor;
}

}  // namespace infer
