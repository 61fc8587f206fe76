#include "report/console.h"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "report/curl_library.h"

namespace report {
namespace {

using Json = core::json::Value;

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

bool has_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  const bool present = curl_url_get(u, part, &out, 0) == CURLUE_OK && out != nullptr;
  curl_free(out);
  return present;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string json_string_or(const Json& v, std::string_view key, std::string fallback) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// A host with non-ASCII characters mapped to ASCII the way browsers do (UTS #46,
// non-transitional); nullopt when it is not UTF-8 or the mapping fails. An
// ASCII host is kept as it is.
std::optional<std::string> ascii_host(const std::string& host) {
  if (std::all_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x80; })) return host;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// What a host may hold once in ASCII: a name, an IPv4 address, or an IPv6
// address in brackets. The URL parser lets stray bytes through; they would end
// up in the request line and the Host header.
bool plain_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

namespace {
ConsoleResult<std::string> normalize_console_url(std::string_view text);
}  // namespace

// A URL that normalizes to another on a second pass (curl decodes some host
// escapes only once) is refused: the stored form must read back as itself.
ConsoleResult<std::string> parse_console_url(std::string_view text) {
  auto once = HALVESTA_TRY(normalize_console_url(text));
  auto twice = normalize_console_url(once);
  if (!twice || *twice != once) return ConsoleError::insecure_url();
  return once;
}

namespace {
ConsoleResult<std::string> normalize_console_url(std::string_view text) {
  const std::string trimmed(core::text::trim_white_space(text));
  // A '?' or '#' anywhere starts a query or fragment, even an empty one.
  if (trimmed.find_first_of("?#") != std::string::npos) return ConsoleError::insecure_url();
  if (trimmed.size() > 8192) return ConsoleError::insecure_url();
  CURLU* u = curl_url();
  if (u == nullptr) {
    // Without libcurl no address can be checked: say so, not that this one is refused.
    if (!curl_library::load_failure().empty()) return ConsoleError::transport(curl_library::load_failure());
    return ConsoleError::insecure_url();
  }
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } guard{u};
  if (curl_url_set(u, CURLUPART_URL, trimmed.c_str(), CURLU_URLENCODE) != CURLUE_OK) return ConsoleError::insecure_url();
  if (lower_ascii(url_part(u, CURLUPART_SCHEME)) != "https") return ConsoleError::insecure_url();
  if (has_part(u, CURLUPART_USER) || has_part(u, CURLUPART_PASSWORD) || has_part(u, CURLUPART_QUERY) ||
      has_part(u, CURLUPART_FRAGMENT))
    return ConsoleError::insecure_url();
  // Hosts are the one place where Unicode must become ASCII (IDNA) rather than
  // be percent-encoded.
  const auto ascii = ascii_host(url_part(u, CURLUPART_HOST));
  if (!ascii) return ConsoleError::insecure_url();
  const std::string host = lower_ascii(*ascii);
  if (host.empty() || !plain_host(host)) return ConsoleError::insecure_url();
  std::string out = "https://" + host;
  const std::string port = url_part(u, CURLUPART_PORT);
  if (!port.empty() && port != "443") out += ":" + port;
  std::string path = url_part(u, CURLUPART_PATH);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  out += path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}
}  // namespace

ConsoleResult<ConsoleClient> new_console_with(Enrolment enrolment, SharedHttpClient http) {
  auto base = HALVESTA_TRY(parse_console_url(enrolment.url));
  return ConsoleClient{std::move(base), std::move(enrolment), std::move(http)};
}

ConsoleResult<ConsoleClient> new_console(Enrolment enrolment, long timeout_secs) {
  auto http = HALVESTA_TRY(build_http_client(timeout_secs));
  return new_console_with(std::move(enrolment), std::move(http));
}

namespace {

ConsoleResult<ConsoleAnswer> map_full_answer(HttpAnswer answer) {
  auto parsed = core::json::parse(answer.body);
  ConsoleAnswer out{answer.status, parsed ? std::move(*parsed) : Json(nullptr), "null"};
  if (parsed) out.json_text = std::move(answer.body);
  const uint16_t s = out.status;
  if (s >= 200 && s <= 299) return out;
  if (s == 401) return ConsoleError::unauthorized();
  if (s >= 400 && s <= 499)
    return ConsoleError::refused(s, json_string_or(out.value, "error", "refused"),
                                 json_string_or(out.value, "message", ""));
  return ConsoleError::server(s);
}

// A key or id with a control character would end the header or the request
// line it is written into.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

ConsoleResult<std::pair<uint16_t, Json>> map_answer(const HttpAnswer& answer) {
  auto mapped = HALVESTA_TRY(map_full_answer(answer));
  return std::pair<uint16_t, Json>{mapped.status, std::move(mapped.value)};
}

ConsoleResult<ConsoleAnswer> send_request(const ConsoleClient& client, std::string_view method,
                                          std::string_view endpoint, const std::optional<Json>& body,
                                          std::optional<long> timeout_secs) {
  const std::string url = client.base_url + "/api/v1/agents/" + client.enrolment.device_id + "/" + std::string(endpoint);
  std::vector<std::string> headers{"Authorization: Bearer " + client.enrolment.device_key};
  std::optional<std::string> text;
  if (body) {
    text = core::json::write(*body);
    headers.emplace_back("Content-Type: application/json");
  }
  auto answer = HALVESTA_TRY(perform(*client.http, method, url, headers, text, timeout_secs));
  return map_full_answer(std::move(answer));
}

ConsoleResult<std::pair<uint16_t, Json>> send_json(const ConsoleClient& client, std::string_view method,
                                                   std::string_view endpoint, const std::optional<Json>& body,
                                                   std::optional<long> timeout_secs) {
  auto answer = HALVESTA_TRY(send_request(client, method, endpoint, body, timeout_secs));
  return std::pair<uint16_t, Json>{answer.status, std::move(answer.value)};
}

ConsoleResult<Enrolment> enroll_with(const SharedHttpClient& http, std::string_view console_url, std::string_view token,
                                     std::string_view hostname, std::string_view os, std::string_view agent_version) {
  auto base = HALVESTA_TRY(parse_console_url(console_url));
  const Json body = {{"token", token}, {"hostname", hostname}, {"os", os}, {"agent_version", agent_version}};
  auto answer = HALVESTA_TRY(perform(*http, "POST", base + "/api/v1/enroll", {"Content-Type: application/json"},
                                     core::json::write(body), std::nullopt));
  auto mapped = HALVESTA_TRY(map_answer(answer));
  const Json& reply = mapped.second;
  const std::string id = json_string_or(reply, "device_id", "");
  const std::string key = json_string_or(reply, "device_key", "");
  if (id.empty() || key.empty() || has_control(id) || has_control(key))
    return ConsoleError::transport("unexpected enrolment answer");
  return Enrolment{std::move(base), id, key, json_string_or(reply, "group", "")};
}

ConsoleResult<Enrolment> enroll(std::string_view console_url, std::string_view token, std::string_view hostname,
                                std::string_view os, std::string_view agent_version, long timeout_secs) {
  // The URL is checked before anything else, so a bad one never builds a client.
  HALVESTA_TRY(parse_console_url(console_url));
  auto http = HALVESTA_TRY(build_http_client(timeout_secs));
  return enroll_with(http, console_url, token, hostname, os, agent_version);
}

std::string rfc3339(int64_t unix_secs) {
  // Floor division, so that times before 1970 fall on the day before.
  int64_t days = unix_secs / 86400;
  int64_t rest = unix_secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  if (y < 0 || y > 9999) return "1970-01-01T00:00:00Z";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
                static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                static_cast<unsigned>(rest % 60));
  return buf;
}

}  // namespace report
