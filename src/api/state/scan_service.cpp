/*
 * Runs one scan of a raw message for the API and turns its outcome into the JSON that is stored
 * and answered. run_scan refuses while scanning is paused or no model is loaded, settles an allow
 * or block decision from the store's sender lists and the policy, and for undecided senders first
 * tries a cached result keyed on model, verdict settings, decision and raw bytes. Otherwise it
 * reads sender history, extracts features, scores, records the scan row and then the sender, and
 * passes the JSON to hold_message. run_admitted_scan puts a ScanGate ticket's start check in front
 * of it; scan_without_store scores with no pause check, lists, cache or rows.
 */
#include "api/state/scan_service.h"

#include <chrono>
#include <cmath>

#include "core/log.h"
#include "api/state/scan_json.h"
#include "api/state/state.h"
#include "core/encoding.h"
#include "explain/assemble.h"
#include "explain/pipeline.h"
#include "features/message_features.h"
#include "policy/lookups.h"
#include "store/records.h"
#include "store/scans.h"

namespace api::state {
namespace {

using explain::SenderStatus;

ScanError internal(core::Error e) { return ScanError{ScanError::Kind::Internal, std::move(e)}; }

// Elapsed milliseconds on the state's monotonic clock; a clock that would run
// backwards reads 0.
double ms_between(core::Instant start, core::Instant end) {
  if (end < start) return 0;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// With thresholds set the text is the suspicious and dangerous numbers joined by a comma,
// otherwise "none"; then ";" and the injection threshold, then ";" and the divergence threshold.
// Any change to these settings therefore changes the cache key.
std::string settings_text(const explain::VerdictSettings& s) {
  std::string out;
  if (s.thresholds) {
    out += core::json::format_number(s.thresholds->suspicious) + "," + core::json::format_number(s.thresholds->dangerous);
  } else {
    out += "none";
  }
  out += ";" + core::json::format_number(s.injection_threshold) + ";" + core::json::format_number(s.divergence_threshold);
  return out;
}

// Keeps the result for the row fields and its JSON for storage and the answer, so the JSON is
// built once per scan.
struct Assembled {
  explain::ScanResult result;
  core::json::Value json;
};

// A finished analysis as the stored and answered JSON.
core::Result<Assembled, ScanError> with_json(core::Result<explain::ScanResult> result) {
  // A failed analysis and a failed conversion both become Internal scan errors.
  if (!result) return internal(std::move(result).error());
  auto json = scan_result_to_json(*result);
  if (!json) return internal(std::move(json).error());
  return Assembled{std::move(*result), std::move(*json)};
}

const char* decision_word(SenderStatus s) {
  switch (s) {
    case SenderStatus::None: return "none";
    case SenderStatus::Allowed: return "allowed";
    case SenderStatus::Blocked: return "blocked";
  }
  // Reached only by a value outside the three enumerators; it is keyed like an undecided sender.
  return "none";
}

}  // namespace

std::string ScanError::message() const {
  switch (kind) {
    case Kind::NoModel: return "model not loaded";
    case Kind::Paused: return "scanning paused";
    case Kind::Busy: return "scanning busy";
    case Kind::Internal: return error.headline();
  }
  return {};
}

std::vector<std::string> keep_likely_tactics(const std::vector<explain::TacticScore>& tactics) {
  std::vector<std::string> out;
  for (const auto& t : tactics) {
    // The bound is inclusive, and names keep the order of the input scores.
    if (t.prob >= LIKELY_TACTIC_PROB) out.push_back(t.name);
  }
  return out;
}

std::string cache_key(std::string_view bundle_version, const explain::VerdictSettings& settings,
                      SenderStatus decision, std::string_view raw, bool size_header_trusted) {
  std::string input(size_header_trusted ? CACHE_KEY_PREFIX_TRUSTED_SIZES : CACHE_KEY_PREFIX);
  // NUL separators keep neighbouring fields from running together, so bundle "ab" with settings
  // "c" cannot hash like bundle "a" with settings "bc". The prefix differs with a trusted size
  // header, so the same bytes parsed both ways never share a key.
  input += '\0';
  input += bundle_version;
  input += '\0';
  input += settings_text(settings);
  input += '\0';
  input += decision_word(decision);
  input += '\0';
  input += raw;
  return core::sha256_hex(input);
}

uint32_t stored_total_ms(double ms) {
  // The negated test also sends NaN, zero and negatives to 0; 12.6 ms rounds to 13, and 5e9 ms is
  // held at the 32-bit maximum.
  if (!(ms > 0)) return 0;
  const double r = std::round(ms);
  if (r >= 4'294'967'295.0) return 4'294'967'295u;
  return static_cast<uint32_t>(r);
}

bool from_domain_failed_authentication(const mail::HeaderSummary& h) {
  using mail::AuthResult;
  // DMARC failing alone is enough; otherwise SPF and DKIM must both fail, so SPF fail with DKIM
  // pass gives false.
  return h.dmarc == AuthResult::fail || (h.spf == AuthResult::fail && h.dkim == AuthResult::fail);
}

ScanOutcome run_scan(AppState& state, std::string_view raw, std::string_view account_hash, std::string_view trigger,
                     std::string_view provider, mail::ParseOptions parse) {
  if (state.now_unix() < state.paused_until.load()) return ScanError{ScanError::Kind::Paused, {}};
  const std::shared_ptr<const LoadedModel> model = current_model(state);
  if (!model) return ScanError{ScanError::Kind::NoModel, {}};
  const policy::Policy effective = effective_policy_with(policy(state), model.get());
  store::Store& db = *state.store;
  auto log = core::logger("api::state");

  explain::ScanStart start;
  start.clock = &state.monotonic;
  start.total_start = state.monotonic.now();
  mail::ParsedMessage message = mail::parse_message(raw, parse);
  render::Rendered rendered = explain::render_body(message);
  start.parse_ms = ms_between(start.total_start, state.monotonic.now());

  const std::string hash = explain::message_hash(message, raw);
  // No From address gives an empty reference instead of a keyed hash of an empty string.
  const std::string sender_ref = message.from_addr.empty() ? std::string() : store::keyed_hash(db, message.from_addr);

  SenderStatus from_store = SenderStatus::None;
  // The block list is read first, and the allow list only when not blocked; an error from either
  // ends the scan as Internal.
  auto blocked = store::is_listed(db, store::SenderList::Block, sender_ref);
  if (!blocked) return internal(std::move(blocked).error());
  if (*blocked) {
    from_store = SenderStatus::Blocked;
  } else {
    auto allowed = store::is_listed(db, store::SenderList::Allow, sender_ref);
    if (!allowed) return internal(std::move(allowed).error());
    if (*allowed) from_store = SenderStatus::Allowed;
  }
  const SenderStatus from_policy = policy::sender_verdict(effective, message.from_domain);
  SenderStatus decision = SenderStatus::None;
  // Blocked from either source wins over Allowed from the other: store Allowed with policy Blocked
  // gives Blocked.
  if (from_store == SenderStatus::Blocked || from_policy == SenderStatus::Blocked) {
    decision = SenderStatus::Blocked;
  } else if (from_store == SenderStatus::Allowed || from_policy == SenderStatus::Allowed) {
    decision = SenderStatus::Allowed;
  }
  // The From header is forged at will; an allow match counts only when the
  // message's own authentication does not say the From domain failed.
  if (decision == SenderStatus::Allowed && from_domain_failed_authentication(message)) {
    log->info("allow-list match for {} set aside: the message's authentication results say the From domain failed "
              "(spf={}, dkim={}, dmarc={})",
              message.from_domain, mail::auth_result_word(message.spf), mail::auth_result_word(message.dkim),
              mail::auth_result_word(message.dmarc));
    decision = SenderStatus::None;
  }

  const std::string key =
      cache_key(model->bundle_version(), policy::verdict_settings(effective), decision, raw, parse.size_header_trusted);
  // Only undecided senders use the cache. A failed lookup or an unparsable stored result is logged
  // and falls through to a fresh scan; a hit is held and answered without writing a new row.
  if (decision == SenderStatus::None) {
    auto cached = store::cached_scan(db, key, account_hash, static_cast<int64_t>(state.now_unix()), CACHE_MAX_AGE_SECS);
    if (!cached) {
      log->warn("scan cache not usable, scanning again: {}", cached.error().message());
    } else if (*cached) {
      auto value = core::json::parse((*cached)->result_json);
      if (value) {
        hold_message(state, raw, *value);
        return std::move(*value);
      }
      log->warn("scan cache not usable, scanning again: {}", value.error().message());
    }
  }

  // History is looked up before the message is moved into features::extract, which is also why the
  // From address and name are copied here for record_sender.
  auto history = store::lookup_sender_history(db, message.from_addr, message.from_name, hash);
  if (!history) return internal(std::move(history).error());
  const std::string from_addr = message.from_addr;
  const std::string from_name = message.from_name;

  start.features_start = state.monotonic.now();
  const features::MessageFeatures features = features::extract(
      std::move(message), std::move(rendered),
      features::SenderHistory{history->prior_message_count, history->first_contact, history->name_seen_other_domain});
  auto assembled = HALVESTA_TRY(with_json(
                   explain::score_message(*model, features, hash, policy::verdict_settings(effective), decision, start)));
  const explain::ScanResult& result = assembled.result;

  store::ScanRow row;
  row.scan_id = result.scan_id;
  row.message_hash = hash;
  row.cache_key = key;
  row.account_hash = std::string(account_hash);
  row.ts_unix = static_cast<int64_t>(state.now_unix());
  row.sender_ref = sender_ref;
  row.sender_domain = features.headers.from_domain;
  row.label = result.verdict.label;
  row.malicious_prob = result.verdict.malicious_prob;
  row.type_label = result.type.label;
  // Only tactics at or above LIKELY_TACTIC_PROB are kept in the row; the full list stays in the
  // JSON.
  row.tactics = keep_likely_tactics(result.tactics);
  row.injection_prob = result.injection.prob;
  row.bundle_version = model->bundle_version();
  row.scan_trigger = std::string(trigger);
  row.provider = std::string(provider);
  row.total_ms = stored_total_ms(result.timing.total_ms);

  core::json::Value& json = assembled.json;
  // The row is written before the sender history; if storing fails nothing is answered, held, or
  // added to the sender history.
  if (auto stored = store::record_scan(db, row, core::json::write(json)); !stored) {
    return internal(std::move(stored).error());
  }
  if (!from_addr.empty()) {
    // The scan is stored and will be found by its identifier; a failed history
    // row only weakens later sender features, so the result is still answered.
    if (auto sender = store::record_sender(db, from_addr, from_name, hash, static_cast<int64_t>(state.now_unix()));
        !sender) {
      log->error("scan {} stored, but its sender history was not: {}", row.scan_id, sender.error().message());
    }
  }
  // The message is held with the same JSON value that is stored and answered.
  hold_message(state, raw, json);
  return std::move(json);
}

ScanOutcome run_admitted_scan(AppState& state, ScanGate::Ticket& ticket, std::string_view raw,
                              std::string_view account_hash, std::string_view trigger, std::string_view provider,
                              mail::ParseOptions parse) {
  // A ticket that waited past the deadline yields Busy and the scan never runs; the caller's
  // ticket still leaves the gate when destroyed, without an unset start time feeding the average.
  if (!ticket.start()) return ScanError{ScanError::Kind::Busy, {}};
  return run_scan(state, raw, account_hash, trigger, provider, parse);
}

// Reads only the current model and policy: the pause time, sender lists, cache, scan rows and held
// messages are left untouched, and the JSON is just returned.
ScanOutcome scan_without_store(AppState& state, std::string_view raw) {
  const std::shared_ptr<const LoadedModel> model = current_model(state);
  if (!model) return ScanError{ScanError::Kind::NoModel, {}};
  const policy::Policy effective = effective_policy_with(policy(state), model.get());
  auto assembled = HALVESTA_TRY(
      with_json(explain::scan_message(*model, policy::verdict_settings(effective), raw, nullptr, state.monotonic)));
  return std::move(assembled.json);
}

}  // namespace api::state
