#pragma once
// The scan service: one raw RFC 822 message in, the scan result's JSON value
// out (the form clients get, the store keeps and the cache gives back).
//
// run_scan, in order: the pause gate, the model gate (the scan keeps the model
// it started with), the effective thresholds, parse and render, the message
// hash, the sender lists (block first; an allow match is set aside when the
// message's own authentication says its From domain failed), the cache (only
// when no list decided), the sender's history, features and model inputs, both
// model views, the verdict, the JSON, the stored scan and sender, and the hold
// for reporting. scan_without_store is the same analysis for offline scans:
// no pause, lists, cache, store or hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/state/scan_gate.h"
#include "core/error.h"
#include "core/json.h"
#include "explain/scan_result.h"
#include "explain/verdict_settings.h"
#include "mail/message.h"
#include "policy/policy.h"

namespace api::state {

struct AppState;

inline constexpr int64_t CACHE_MAX_AGE_SECS = 86'400;
inline constexpr float LIKELY_TACTIC_PROB = 0.5f;
inline constexpr const char* CACHE_KEY_PREFIX = "orvik-scan-cache-v1";
// The prefix for messages parsed with the size header trusted: a message posted
// raw never shares a cache entry with the same bytes assembled from parts.
inline constexpr const char* CACHE_KEY_PREFIX_TRUSTED_SIZES = "orvik-scan-cache-v1+sizes";

struct ScanError {
  enum class Kind {
    NoModel,   // "model not loaded"
    Paused,    // "scanning paused"
    Busy,      // "scanning busy": more scans wait than can finish in time
    Internal,  // the failed step's error
  };
  Kind kind = Kind::Internal;
  core::Error error;  // Internal only

  // The display text; for Internal the error's headline without its causes.
  std::string message() const;
  // Internal carries context phrases on its error.
  ScanError& context(std::string phrase) {
    error.context(std::move(phrase));
    return *this;
  }
};

using ScanOutcome = core::Result<core::json::Value, ScanError>;

// `parse` trusts the attachment size header only for messages the agent
// assembled itself (mail::ParseOptions); raw messages keep the default.
ScanOutcome run_scan(AppState& state, std::string_view raw, std::string_view account_hash, std::string_view trigger,
                     std::string_view provider, mail::ParseOptions parse = {});

// run_scan for a scan admitted by the state's scan gate, on the pool thread that
// runs it: Busy when it waited in the pool past the route's time-out.
ScanOutcome run_admitted_scan(AppState& state, ScanGate::Ticket& ticket, std::string_view raw,
                              std::string_view account_hash, std::string_view trigger, std::string_view provider,
                              mail::ParseOptions parse = {});

ScanOutcome scan_without_store(AppState& state, std::string_view raw);

// Names of the tactics at or above LIKELY_TACTIC_PROB, in order (NaN is not).
std::vector<std::string> keep_likely_tactics(const std::vector<explain::TacticScore>& tactics);

// The scan cache's key: SHA-256 hex of the prefix, the bundle version, the
// settings the verdict applies, the list decision and the raw bytes, each part
// but the last ended by a zero byte. The prefix is CACHE_KEY_PREFIX_TRUSTED_SIZES
// when the size header was trusted, so raw keys stay what they always were.
std::string cache_key(std::string_view bundle_version, const explain::VerdictSettings& settings,
                      explain::SenderStatus decision, std::string_view raw, bool size_header_trusted = false);

// Milliseconds as stored: rounded to the nearest whole number, within 0 and
// 4,294,967,295 (NaN gives 0).
uint32_t stored_total_ms(double ms);

// True when the message's own authentication results say its From domain
// failed: DMARC fail, or SPF and DKIM both fail. Absent results are no failure.
bool from_domain_failed_authentication(const mail::HeaderSummary& headers);

}  // namespace api::state
