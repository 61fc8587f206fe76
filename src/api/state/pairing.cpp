/*
 * Pairs mail clients by a six-digit code and issues them bearer tokens. A code is either armed in
 * memory with a monotonic expiry by new_pairing_code, or stored in the settings with a Unix
 * expiry; check_pairing_code rate-limits attempts, accepts either form once, retires it and then
 * issues a token. Only the token's SHA-256 is stored with the client row, and client_for_token
 * looks clients up by that hash. Each change to the clients bumps a generation in
 * state.paired_count, so count_paired_clients caches only a count that no change overtook.
 */
#include "api/state/pairing.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "api/state/state.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "store/records.h"
#include "store/settings.h"

namespace api::state {
namespace {

constexpr const char* PAIR_CODE = "pair_code";
constexpr const char* PAIR_CODE_EXPIRES = "pair_code_expires";
constexpr size_t TOKEN_BYTES = 32;

std::string draw_code() {
  const std::string bytes = core::random_bytes(4);
  uint32_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  char text[8];
  // Example: four bytes read as 1234567 give 1234567 % 1,000,000 = 234567; a value of 42 gives
  // "000042".
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1'000'000));
  return text;
}

// The stored code, when both settings read and the expiry is a number.
std::optional<StoredCode> read_stored_code(store::Store& s) {
  auto code = store::get_setting(s, PAIR_CODE);
  if (!code || !*code) return std::nullopt;
  auto expires = store::get_setting(s, PAIR_CODE_EXPIRES);
  if (!expires || !*expires) return std::nullopt;
  auto n = parse_decimal_i64(**expires);
  if (!n) return std::nullopt;
  return StoredCode{std::move(**code), *n};
}

}  // namespace

std::optional<int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  // One leading sign is allowed; any other non-digit, or no digits at all, gives nullopt.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read as the magnitude with its sign in front, so that INT64_MIN fits.
  std::string signed_text = negative ? "-" : "";
  signed_text += text;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  // Values outside the int64 range make from_chars report an error, giving nullopt.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

std::string new_pairing_code(AppState& state, std::chrono::seconds lifetime) {
  std::string code = draw_code();
  if (auto pairing = state.pairing.lock()) {
    (*pairing)->armed_code = ArmedCode{code, state.monotonic.now() + lifetime};
  }
  return code;
}

bool pairing_code_current(AppState& state, std::string_view code) {
  auto pairing = state.pairing.lock();
  if (!pairing) return false;
  const auto& armed = (*pairing)->armed_code;
  // A code stops being current at the exact instant it expires.
  return armed && armed->code == code && state.monotonic.now() < armed->expires;
}

void retire_pairing_code(AppState& state, std::string_view code) {
  auto pairing = state.pairing.lock();
  if (!pairing) return;
  auto& armed = (*pairing)->armed_code;
  if (armed && armed->code == code) armed.reset();
}

std::variant<std::string, PairingError> check_pairing_code(AppState& state, std::string_view presented,
                                                           std::string_view client, std::string_view client_id) {
  {
    auto guard = state.pairing.lock();
    if (!guard) return PairingError{PairingError::Kind::Internal, 0, pairing_lock_error()};
    PairingState& p = **guard;
    const core::Instant now = state.monotonic.now();

    // An ended lockout clears the attempt history too, so the caller starts with the full
    // allowance again.
    if (p.locked_until) {
      if (now < *p.locked_until) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*p.locked_until - now).count();
        return PairingError{PairingError::Kind::TooManyAttempts, static_cast<uint64_t>(std::max<int64_t>(1, left)), {}};
      }
      p.locked_until.reset();
      p.attempts.clear();
    }
    while (!p.attempts.empty() && now - p.attempts.front() > std::chrono::seconds(PAIRING_WINDOW_SECS)) {
      p.attempts.pop_front();
    }
    // Every attempt counts, valid or not, once older ones have left the window.
    p.attempts.push_back(now);
    // The attempt that goes over the limit is refused as well and starts the full lockout.
    if (p.attempts.size() > PAIRING_ATTEMPTS_MAX) {
      p.locked_until = now + std::chrono::seconds(PAIRING_LOCKOUT_SECS);
      return PairingError{PairingError::Kind::TooManyAttempts, static_cast<uint64_t>(PAIRING_LOCKOUT_SECS), {}};
    }

    const std::string_view code = core::text::trim_white_space(presented);
    const bool armed_matches = p.armed_code && p.armed_code->code == code && now < p.armed_code->expires;
    std::optional<StoredCode> stored;
    if (!armed_matches) {
      stored = read_stored_code(*state.store);
      const auto now_unix = static_cast<int64_t>(state.now_unix());
      // Remembering the last stored code taken refuses it again when deleting it below failed and
      // it is still in the settings.
      const bool usable = stored && stored->expires > now_unix && stored->code == code &&
                          !(p.last_stored_code && p.last_stored_code->code == stored->code &&
                            p.last_stored_code->expires == stored->expires);
      if (!usable) return PairingError{PairingError::Kind::Invalid, 0, {}};
    }

    // Any success clears the armed code, even when the stored code was the one that matched.
    p.armed_code.reset();
    if (stored) {
      p.last_stored_code = stored;
      for (const char* key : {PAIR_CODE, PAIR_CODE_EXPIRES}) {
        if (auto gone = store::delete_setting(*state.store, key); !gone) {
          return PairingError{PairingError::Kind::Internal, 0,
                              std::move(gone).error().context("retire the stored pairing code")};
        }
      }
    }
  }
  // The token is issued after the lock is released, so a failure here leaves the code already
  // spent.
  auto token = issue_client_token(state, client_id, client);
  if (!token) return PairingError{PairingError::Kind::Internal, 0, std::move(token).error()};
  return std::move(*token);
}

core::Result<std::string> issue_client_token(AppState& state, std::string_view client_id, std::string_view client) {
  std::string token = core::base64::encode_url(core::random_bytes(TOKEN_BYTES));
  const auto now = static_cast<int64_t>(state.now_unix());
  HALVESTA_TRY(store::upsert_client(*state.store, client_id, client, core::sha256_hex(token), now));
  paired_clients_changed(state);
  return token;
}

void paired_clients_changed(AppState& state) {
  if (auto kept = state.paired_count.lock()) {
    ++(*kept)->generation;
    (*kept)->count.reset();
  }
  state.health_inputs.fetch_add(1);
}

std::optional<uint32_t> kept_paired_clients(AppState& state) {
  auto kept = state.paired_count.lock();
  return kept ? (*kept)->count : std::nullopt;
}

uint32_t count_paired_clients(AppState& state) {
  uint64_t generation = 0;
  if (auto kept = state.paired_count.lock()) generation = (*kept)->generation;
  auto count = store::count_other_clients(*state.store, NATIVE_HOST_CLIENT_ID);
  if (!count) return 0;
  // The count is kept only if no change bumped the generation during the store query; otherwise it
  // is returned but not cached.
  if (auto kept = state.paired_count.lock(); kept && (*kept)->generation == generation) {
    (*kept)->count = *count;
    state.health_inputs.fetch_add(1);
  }
  return *count;
}

std::optional<std::string> client_for_token(AppState& state, std::string_view token) {
  // Whitespace around the token is trimmed before hashing.
  const std::string hash = core::sha256_hex(core::text::trim_white_space(token));
  auto row = store::client_by_token(*state.store, hash);
  if (!row || !*row) return std::nullopt;
  (void)store::touch_client(*state.store, hash, static_cast<int64_t>(state.now_unix()));
  return std::move((*row)->client);
}

core::Result<std::filesystem::path> write_native_host_token(AppState& state) {
  auto token = HALVESTA_TRY(issue_client_token(state, NATIVE_HOST_CLIENT_ID, NATIVE_HOST_CLIENT));
  const std::filesystem::path path = state.data_dir / NATIVE_HOST_TOKEN_FILE;
  // A temporary file an earlier run left with wider rights or as a link is
  // replaced, so the token's file is always this user's alone.
  HALVESTA_TRY(core::write_file_atomic(path, token, {.fresh_temporary = true}), "write " + path.string());
  return path;
}

}  // namespace api::state
