/*
 * Implements validate_policy as a fixed sequence of checks that returns the first failure as an
 * InvalidInput error. Thresholds are checked first, with the defaults standing in when none are
 * set. Next comes the console URL, decoded from UTF-8 so each scalar is tested. Then each sender
 * entry is checked, the allow list before the block list, and the origins come last.
 */
#include "policy/validate.h"

#include <cmath>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"

namespace policy {

namespace {

// Characters a shell or a URL handler might read as syntax.
constexpr std::string_view URL_REFUSED = "\"&|^<>%`";
// 253 bytes is the longest DNS name in text form.
constexpr size_t MAX_DOMAIN_BYTES = 253;

core::Error invalid(std::string message) { return core::Error(core::ErrorKind::InvalidInput, std::move(message)); }

std::optional<core::Error> check_unit(std::string_view name, double v) {
  // NaN fails every comparison and isfinite excludes the infinities, so only real values from 0 to
  // 1 inclusive pass. For example, 1 passes and 1.0000001 fails.
  if (std::isfinite(v) && v >= 0.0 && v <= 1.0) return std::nullopt;
  return invalid("policy: " + std::string(name) + " must be within 0 and 1, got " + core::json::format_decimal(v));
}

bool has_https_scheme(std::string_view url) {
  return url.size() > 8 && core::text::iequals_ascii(url.substr(0, 8), "https://");
}

bool url_char_refused(char32_t c) {
  // C0 controls, DEL and the C1 range U+0080 to U+009F are refused. The lookup in URL_REFUSED is
  // limited to ASCII, so a non-ASCII scalar is never cast down to a char that happens to match.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (core::text::is_white_space(c)) return true;
  return c < 0x80 && URL_REFUSED.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string url_refusal_message() {
  std::string out = "policy: console_url must not contain whitespace, control characters or any of";
  // The message is built from URL_REFUSED, so it lists exactly the refused characters, each
  // preceded by a space.
  for (char c : URL_REFUSED) {
    out += ' ';
    out += c;
  }
  return out;
}

bool is_lowercase_domain(std::string_view d) {
  if (d.empty() || d.size() > MAX_DOMAIN_BYTES) return false;
  if (d.front() == '-' || d.front() == '.' || d.back() == '.') return false;
  // Upper case, underscores and any non-ASCII byte fail this test. For example, "Ab" and
  // "a_b.example" are refused.
  for (char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

core::Result<void> validate_policy(const Policy& policy) {
  const Thresholds t = policy.thresholds.value_or(DEFAULT_THRESHOLDS);
  if (auto e = check_unit("thresholds.suspicious", t.suspicious)) return *e;
  if (auto e = check_unit("thresholds.dangerous", t.dangerous)) return *e;
  if (auto e = check_unit("injection_threshold", policy.injection_threshold)) return *e;
  if (auto e = check_unit("divergence_threshold", policy.divergence_threshold)) return *e;
  // Written as a negated less-than so that equal values, such as 0.5 and 0.5, fail.
  if (!(t.suspicious < t.dangerous)) return invalid("policy: thresholds.suspicious must be below thresholds.dangerous");

  if (policy.mode == PolicyMode::Company && !policy.console_url) {
    return invalid("policy: company mode requires console_url");
  }
  if (policy.console_url) {
    const std::string& url = *policy.console_url;
    if (!has_https_scheme(url)) return invalid("policy: console_url must be an https:// URL");
    for (char32_t c : core::text::decode_utf8(url)) {
      if (url_char_refused(c)) return invalid(url_refusal_message());
    }
  }

  // The allow list is checked first, so its bad entry is the one reported even when the block list
  // also has one.
  for (const auto* list : {&policy.allow_senders, &policy.block_senders}) {
    for (const auto& entry : *list) {
      if (!is_lowercase_domain(entry)) {
        return invalid("policy: sender list entry " + core::json::quote_debug(entry) + " is not a lowercase domain");
      }
    }
  }

  for (const auto& origin : policy.allowed_origins) {
    // Only the whole entry "null" in any letter case is refused. Entries are not trimmed, so "
    // null" passes.
    if (core::text::iequals_ascii(origin, "null")) {
      return invalid("policy: allowed_origins must not contain \"null\"");
    }
  }
  return {};
}

}  // namespace policy
