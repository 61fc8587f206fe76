#pragma once
// Why the native-messaging host answered a request with a failure, each kind
// with the fixed message the extension sees.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace nmhost {

enum class HostError : uint8_t {
  InvalidJson,
  NotAnObject,
  MissingOp,
  UnknownOp,
  RequestTooLarge,
  Truncated,
  AgentNotRunning,
  TokenMissing,
  CaUnreadable,
  Timeout,
  RequestFailed,
  ResponseTooLarge,
};

inline constexpr std::array<std::string_view, 12> HOST_ERROR_MESSAGES = {
    "invalid JSON",
    "message must be a JSON object",
    "missing op",
    "unknown op",
    "request too large",
    "truncated message",
    "agent not running",
    "native host token missing, start the agent",
    "local CA certificate missing or unreadable",
    "agent did not answer in time",
    "request to the agent failed",
    "response too large",
};

constexpr std::string_view host_error_message(HostError e) { return HOST_ERROR_MESSAGES[static_cast<size_t>(e)]; }

// {"error": <message>, "ok": false}
core::json::Value error_reply(HostError e);

}  // namespace nmhost
