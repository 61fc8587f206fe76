#pragma once
// Pairing codes and client tokens. A mail client presents a six-digit code once
// and gets a bearer token; only the token's SHA-256 is stored.
//
// Codes come from the desktop shell (armed in memory) or from the `pair-code`
// command (the settings "pair_code" and "pair_code_expires"). Five attempts are
// allowed within 60 s; the sixth locks pairing for 600 s. Each code serves one
// pairing. The pairing lock is taken before the store's lock, never after it.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/monotonic_clock.h"

namespace api::state {

inline constexpr int64_t PAIRING_WINDOW_SECS = 60;
inline constexpr size_t PAIRING_ATTEMPTS_MAX = 5;
inline constexpr int64_t PAIRING_LOCKOUT_SECS = 600;
inline constexpr int64_t PAIRING_CODE_SECS = 120;  // what the shell arms

inline constexpr const char* NATIVE_HOST_CLIENT_ID = "native-messaging-host";
inline constexpr const char* NATIVE_HOST_CLIENT = "native-host";
inline constexpr const char* NATIVE_HOST_TOKEN_FILE = "native-host.token";

struct ArmedCode {
  std::string code;
  core::Instant expires;
};
struct StoredCode {
  std::string code;
  int64_t expires = 0;
};

struct PairingState {
  std::deque<core::Instant> attempts;  // counted attempts, oldest first
  std::optional<ArmedCode> armed_code;
  std::optional<StoredCode> last_stored_code;  // the last stored code accepted
  std::optional<core::Instant> locked_until;
};

struct PairingError {
  enum class Kind { Invalid, TooManyAttempts, Internal };
  Kind kind = Kind::Invalid;
  uint64_t retry_after_secs = 0;  // TooManyAttempts
  core::Error error;              // Internal
};

struct AppState;

// Draws a code and arms it for `lifetime`; a poisoned pairing lock gives a code
// that is not armed.
std::string new_pairing_code(AppState& state, std::chrono::seconds lifetime);
bool pairing_code_current(AppState& state, std::string_view code);
void retire_pairing_code(AppState& state, std::string_view code);

// The token for a client that presented a current code, or why not.
std::variant<std::string, PairingError> check_pairing_code(AppState& state, std::string_view code,
                                                           std::string_view client, std::string_view client_id);

// The paired clients other than the native host: the kept count, without
// touching the store, or none when it has to be counted again.
std::optional<uint32_t> kept_paired_clients(AppState& state);
// Counts them in the store (blocking) and keeps the count; 0 when the store fails.
uint32_t count_paired_clients(AppState& state);
// A client was stored or removed: the kept count goes until counted again.
void paired_clients_changed(AppState& state);

// A new token for the client, replacing any earlier one of that identifier.
core::Result<std::string> issue_client_token(AppState& state, std::string_view client_id, std::string_view client);

// The client name of a bearer token (trimmed), or none; store errors count as none.
std::optional<std::string> client_for_token(AppState& state, std::string_view token);

// Issues the native host's token and writes it, 43 characters without a line
// ending, to "native-host.token" in the data folder, readable by this user only.
core::Result<std::filesystem::path> write_native_host_token(AppState& state);

// A signed 64-bit decimal integer: an optional sign, then digits only.
std::optional<int64_t> parse_decimal_i64(std::string_view text);

}  // namespace api::state
