/*
 * Turns a stored scan row and the user's action into a console event with narrowed fields. Without
 * a 64-digit lower-case hex hash no event is made. A malformed domain becomes "", a bad version
 * becomes "unknown" and an unlisted type becomes "scam_other". Tactics are filtered to the allowed
 * list and probabilities are clamped to 0..1. console_event_json then writes the keys in sorted
 * order.
 */
#include "api/console/events.h"

#include <algorithm>
#include <cmath>

#include "report/console.h"

namespace api::state {
namespace {

// The longest a domain name can be in text form.
constexpr size_t MAX_DOMAIN_BYTES = 253;
constexpr size_t MAX_VERSION_BYTES = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_message_hash(std::string_view h) { return h.size() == 64 && std::all_of(h.begin(), h.end(), is_lower_hex); }

// ASCII letters are lowered first, so "Mail.Example.COM" becomes "mail.example.com". Any other
// byte, a leading '-' or '.', or a trailing '.' gives "".
std::string event_domain(std::string_view stored) {
  std::string d(stored);
  for (char& c : d)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool chars_ok = std::all_of(d.begin(), d.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (d.empty() || d.size() > MAX_DOMAIN_BYTES || !chars_ok || d.front() == '-' || d.front() == '.' ||
      d.back() == '.')
    return {};
  return d;
}

// The name must start with a letter or digit. "2.1.0+rc_1" passes, while "-x" or a 65-byte name
// gives "unknown".
std::string event_bundle_version(std::string_view v) {
  const bool ok = !v.empty() && v.size() <= MAX_VERSION_BYTES && is_ascii_alnum(v.front()) &&
                  std::all_of(v.begin(), v.end(), [](char c) {
                    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
                  });
  return ok ? std::string(v) : "unknown";
}

std::string event_type(std::string_view t) {
  for (std::string_view known : EVENT_TYPES)
    if (t == known) return std::string(t);
  return "scam_other";
}

// Not finite gives 0; otherwise clamped to 0..1 (-0 becomes 0).
float unit_probability(float p) {
  // NaN and the infinities fail isfinite, and -0 is caught because -0 <= 0 holds.
  if (!std::isfinite(p) || p <= 0) return 0;
  return p > 1 ? 1 : p;
}

}  // namespace

std::vector<std::string> tactic_names(const std::vector<std::string>& tactics) {
  std::vector<std::string> out;
  // A linear search of the allowed list for each tactic.
  for (const auto& t : tactics)
    if (std::find(std::begin(EVENT_TACTICS), std::end(EVENT_TACTICS), t) != std::end(EVENT_TACTICS)) out.push_back(t);
  return out;
}

std::optional<ConsoleEvent> console_event_from_scan(const store::ScanRow& scan, std::string_view user_action) {
  if (!is_message_hash(scan.message_hash)) return std::nullopt;
  ConsoleEvent e;
  e.ts = report::rfc3339(scan.ts_unix);
  e.message_hash = scan.message_hash;
  e.sender_domain = event_domain(scan.sender_domain);
  // The label is copied as stored; only the score is clamped.
  e.verdict = {scan.label, unit_probability(scan.malicious_prob)};
  e.type = event_type(scan.type_label);
  e.tactics = tactic_names(scan.tactics);
  e.injection_prob = unit_probability(scan.injection_prob);
  e.user_action = std::string(user_action);
  e.bundle_version = event_bundle_version(scan.bundle_version);
  // Only a scan made for a list with no user action carries the trigger. Feedback events leave it
  // empty, which is null in the JSON.
  if (scan.scan_trigger == "list" && user_action == "none") e.trigger = "list";
  return e;
}

core::json::Value console_event_json(const ConsoleEvent& e) {
  // The keys are written in alphabetical order, and the floats go through from_f32.
  return {
      {"bundle_version", e.bundle_version},
      {"injection_prob", core::json::from_f32(e.injection_prob)},
      {"message_hash", e.message_hash},
      {"sender_domain", e.sender_domain},
      {"tactics", e.tactics},
      {"trigger", e.trigger ? core::json::Value(*e.trigger) : core::json::Value(nullptr)},
      {"ts", e.ts},
      {"type", e.type},
      {"user_action", e.user_action},
      {"verdict", {{"label", e.verdict.label}, {"score", core::json::from_f32(e.verdict.score)}}},
  };
}

}  // namespace api::state
