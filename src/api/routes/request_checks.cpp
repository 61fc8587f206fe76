/*
 * Checks the router and handlers run over request header text: whether a host names this machine,
 * whether an Origin passes policy, whether the body is declared JSON, which bearer token was sent
 * and which port the Host header names. Each function here that reads a header from the request
 * refuses it unless it is visible ASCII, before any parsing.
 */
#include "api/routes/request_checks.h"

#include <algorithm>
#include <charconv>

#include "api/routes/routes.h"
#include "api/state/state.h"
#include "core/text.h"
#include "policy/lookups.h"

namespace api::routes {
namespace {

// An empty view counts as all digits; callers test emptiness themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1 to 5 ASCII digits; the value itself is not checked.
bool is_port_text(std::string_view s) { return !s.empty() && s.size() <= 5 && all_digits(s); }

}  // namespace

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_local_host(std::string_view text) {
  const std::string_view t = core::text::trim_white_space(text);
  if (t.starts_with('[')) {
    const size_t close = t.find(']');
    // close - 1 is the length between the brackets; a missing ']' is refused.
    if (close == std::string_view::npos || t.substr(1, close - 1) != "::1") return false;
    const std::string_view rest = t.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_port_text(rest.substr(1)));
  }
  const size_t colon = t.find(':');
  const std::string_view name = t.substr(0, colon);
  if (!core::text::iequals_ascii(name, "127.0.0.1") && !core::text::iequals_ascii(name, "localhost")) return false;
  return colon == std::string_view::npos || is_port_text(t.substr(colon + 1));
}

std::optional<std::string_view> host_text(const http::Request& request) {
  if (const std::string* host = request.header("host"); host && is_visible_ascii(*host)) return *host;
  if (!request.authority.empty()) return request.authority;
  return std::nullopt;
}

bool cors_origin_allowed(state::AppState& state, std::string_view origin) {
  if (!is_visible_ascii(origin)) return false;
  return policy::origin_allowed(state::policy(state), origin);
}

bool is_json_content_type(const http::Request& request) {
  const std::string* value = request.header("content-type");
  if (!value || !is_visible_ascii(*value)) return false;
  // Only the text before ';' is compared, so "Application/JSON; charset=utf-8" passes and
  // "application/json-seq" does not.
  const std::string_view type = std::string_view(*value).substr(0, value->find(';'));
  return core::text::iequals_ascii(core::text::trim_white_space(type), "application/json");
}

std::optional<std::string_view> bearer_token(const http::Request& request) {
  const std::string* value = request.header("authorization");
  if (!value || value->empty() || !is_visible_ascii(*value)) return std::nullopt;
  const std::string_view v = *value;
  // Only these two spellings match, so "BEARER x" or a scheme with no following space gives none.
  // substr(7) skips the scheme and its space.
  if (!v.starts_with("Bearer ") && !v.starts_with("bearer ")) return std::nullopt;
  const std::string_view token = core::text::trim_white_space(v.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

uint16_t host_header_port(const http::Request& request) {
  const std::string* host = request.header("host");
  if (!host || !is_visible_ascii(*host)) return 0;
  std::string_view port = *host;
  // The last colon is used so "[::1]:8080" gives 8080, while "[::1]" leaves "1]" and gives 0. A
  // host with no colon is read whole.
  if (const size_t colon = port.rfind(':'); colon != std::string_view::npos) port.remove_prefix(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || !all_digits(port)) return 0;
  uint16_t value = 0;
  // from_chars into uint16_t fails on overflow, so "70000" gives 0. The '+' was stripped above
  // because from_chars does not accept a sign.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() ? value : 0;
}

}  // namespace api::routes
