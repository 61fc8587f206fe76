// POST /v1/pair: the pairing code for a bearer token.
#include "core/log.h"
#include "api/state/pairing.h"
#include "api/routes/routes.h"
#include "api/routes/request_checks.h"
#include "api/state/state.h"
#include "core/text.h"
#include "policy/lookups.h"
#include "store/records.h"

namespace api::routes {

// read succeeds only when all three members are present. code is passed on untrimmed, while client
// and client_id are trimmed before any check uses them.
struct PairRequest {
  std::string code;
  std::string client;
  std::string client_id;
};

inline const core::json::Record<PairRequest>& json_record(core::json::Tag<PairRequest>) {
  static const auto record = core::json::Record<PairRequest>("PairRequest")
                                 .required("code", &PairRequest::code)
                                 .required("client", &PairRequest::client)
                                 .required("client_id", &PairRequest::client_id);
  return record;
}

namespace {

// Client names and ids are keys of stored settings and log lines; a paired
// client has no use for longer ones.
constexpr size_t CLIENT_TEXT_MAX_BYTES = 128;

}  // namespace

http::Response handle_pair(state::AppState& state, const http::Request& request, std::string_view body) {
  // A request with no Origin header skips this check. One that has it must be visible ASCII and
  // allowed by the policy, else the answer is 403.
  if (const std::string* origin = request.header("origin")) {
    if (!is_visible_ascii(*origin) || !policy::origin_allowed(state::policy(state), *origin)) {
      return error_response(403, "origin not allowed");
    }
  }
  // Every refusal up to the reserved-name checks happens before check_pairing_code, so a malformed
  // request never reaches the pairing code.
  if (!is_json_content_type(request)) return error_response(415, "content type must be application/json");
  auto pair = core::json::read<PairRequest>(body);
  if (!pair) return error_response(400, "invalid pairing request");

  // Length and reserved-name checks see the trimmed text, so "  x  " counts as one byte and a
  // padded reserved name is still refused.
  const std::string_view client = core::text::trim_white_space(pair->client);
  const std::string_view client_id = core::text::trim_white_space(pair->client_id);
  if (client.empty() || client_id.empty()) return error_response(400, "client and client_id are required");
  // The limit counts bytes, not characters, so multi-byte UTF-8 names reach it sooner.
  if (client.size() > CLIENT_TEXT_MAX_BYTES || client_id.size() > CLIENT_TEXT_MAX_BYTES) {
    return error_response(400, "client and client_id are limited to 128 bytes");
  }
  if (!core::text::is_single_line_text(client) || !core::text::is_single_line_text(client_id))
    return error_response(400, "client and client_id must not hold control characters");
  // Both belong to the native-messaging host's own record, which the agent
  // writes itself; the name alone grants the host's rights.
  if (client_id == state::NATIVE_HOST_CLIENT_ID) return error_response(400, "client_id is reserved");
  if (client == state::NATIVE_HOST_CLIENT) return error_response(400, "client is reserved");

  // The outcome holds either the new token or a PairingError. The port sent back comes from the
  // Host header, and is 0 when that header has none or it cannot be read.
  auto outcome = state::check_pairing_code(state, pair->code, client, client_id);
  if (auto* token = std::get_if<std::string>(&outcome)) {
    return json_response(200, core::json::Value{{"port", host_header_port(request)}, {"token", std::move(*token)}});
  }
  const auto& error = std::get<state::PairingError>(outcome);
  // Only TooManyAttempts carries a Retry-After header. Internal leaves the switch, gets logged and
  // is answered 500 without detail.
  switch (error.kind) {
    case state::PairingError::Kind::TooManyAttempts: {
      auto r = error_response(429, "too many pairing attempts");
      r.headers.push_back({"retry-after", std::to_string(error.retry_after_secs)});
      return r;
    }
    case state::PairingError::Kind::Invalid: return error_response(401, "invalid or expired pairing code");
    case state::PairingError::Kind::Internal: break;
  }
  core::logger("api::routes")->error("pairing failed: {}", error.error.message());
  return error_response(500, "internal error");
}

}  // namespace api::routes
