#pragma once
// The company console's wire protocol as the agent speaks it: the console URL
// rules, the enrolment request, and JSON requests of an enrolled device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "report/console_error.h"
#include "report/http_client.h"

namespace report {

struct Enrolment {
  std::string url;
  std::string device_id;
  std::string device_key;  // a secret: never logged
  std::string group;

  bool operator==(const Enrolment&) const = default;
};

struct ConsoleClient {
  std::string base_url;
  Enrolment enrolment;
  SharedHttpClient http;
};

// Trims, parses and serialises an https URL without user, password, query or
// fragment; trailing "/" removed. Anything else is InsecureUrl.
ConsoleResult<std::string> parse_console_url(std::string_view text);

ConsoleResult<ConsoleClient> new_console(Enrolment enrolment, long timeout_secs);

// The same, over a given HTTP client (tests trust their own CA through it).
ConsoleResult<ConsoleClient> new_console_with(Enrolment enrolment, SharedHttpClient http);

// The status and the answer's JSON (null when empty or not JSON) of a 2xx
// answer; 401 Unauthorized; other 4xx Refused; anything else Server.
ConsoleResult<std::pair<uint16_t, core::json::Value>> map_answer(const HttpAnswer& answer);

// A 2xx answer: its status, its JSON value (null when the body is empty or not
// JSON), and the JSON text itself ("null" in those cases) for readers that must
// see what the parsed value hides, such as a key given twice.
struct ConsoleAnswer {
  uint16_t status = 0;
  core::json::Value value;
  std::string json_text;
};

// A JSON request to the device endpoint `endpoint`, with the device's bearer key.
ConsoleResult<ConsoleAnswer> send_request(const ConsoleClient& client, std::string_view method,
                                          std::string_view endpoint, const std::optional<core::json::Value>& body,
                                          std::optional<long> timeout_secs = std::nullopt);

// The same, giving the status and the value only.
ConsoleResult<std::pair<uint16_t, core::json::Value>> send_json(const ConsoleClient& client, std::string_view method,
                                                                 std::string_view endpoint,
                                                                 const std::optional<core::json::Value>& body,
                                                                 std::optional<long> timeout_secs = std::nullopt);

inline constexpr long ENROLL_TIMEOUT_SECS = 30;

ConsoleResult<Enrolment> enroll(std::string_view console_url, std::string_view token, std::string_view hostname,
                                std::string_view os, std::string_view agent_version,
                                long timeout_secs = ENROLL_TIMEOUT_SECS);
ConsoleResult<Enrolment> enroll_with(const SharedHttpClient& http, std::string_view console_url, std::string_view token,
                                     std::string_view hostname, std::string_view os, std::string_view agent_version);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; years outside 0-9999 give the Unix epoch.
std::string rfc3339(int64_t unix_secs);

}  // namespace report
