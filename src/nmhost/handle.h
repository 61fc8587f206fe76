#pragma once
// One request of the browser extension to one reply: "open-app" raises the
// agent's window; every other operation is forwarded to the agent's local API
// with the host's bearer token.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "nmhost/host_error.h"

namespace nmhost {

inline constexpr size_t MAX_REQUEST_BYTES = 5'242'880;
inline constexpr size_t MAX_REPLY_BYTES = 1'048'576;
inline constexpr size_t MAX_ANSWER_BYTES = 1'048'576;
inline constexpr size_t MAX_REQUEST_DEPTH = 128;
inline constexpr size_t MAX_TOKEN_BYTES = 256;
inline constexpr auto PROBE_TIMEOUT = std::chrono::seconds(3);
inline constexpr long CONNECT_TIMEOUT_SECS = 3;
inline constexpr long REQUEST_TIMEOUT_SECS = 70;
inline constexpr auto SHOW_SIGNAL_LIMIT = std::chrono::seconds(2);

// Time limits of a forwarded request; tests shorten them.
struct Limits {
  long connect_secs = CONNECT_TIMEOUT_SECS;
  long request_secs = REQUEST_TIMEOUT_SECS;
  std::chrono::milliseconds show_signal = SHOW_SIGNAL_LIMIT;
};

// Never fails: every failure is an error reply.
core::json::Value handle_message(std::string_view request, const std::filesystem::path& data_dir,
                                 const Limits& limits = {});

// Empty: null; JSON: that value; anything else: the text as a JSON string
// (invalid UTF-8 replaced by U+FFFD).
core::json::Value body_to_value(std::string_view body);

// The token file's text trimmed, when it is 1 to 256 printable ASCII bytes.
std::optional<std::string> read_token(const std::filesystem::path& data_dir);

}  // namespace nmhost
