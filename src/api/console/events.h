#pragma once
// Metadata events for the company console: what a stored scan, or the user's
// action on one, tells the console. Nothing of the message itself leaves the
// computer: a hash, the sender's domain, the verdict, the type, the tactics, the
// injection probability, the action, the bundle version and the trigger. Every
// text is checked against a narrow form first, so a damaged or hostile row
// cannot smuggle content out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/scans.h"

namespace api::state {

// The persuasion tactics an event may name.
inline constexpr std::string_view EVENT_TACTICS[] = {
    "fear", "reward", "urgency", "secrecy", "authority", "curiosity", "gift_card", "payment_change",
    "credential_request",
};

// The message types an event may name; any other becomes "scam_other".
inline constexpr std::string_view EVENT_TYPES[] = {"legit", "bec_fraud", "scam_other", "credential_phish",
                                                   "malware_delivery"};

struct EventVerdict {
  std::string label;
  float score = 0;  // within 0 and 1
  bool operator==(const EventVerdict&) const = default;
};

struct ConsoleEvent {
  std::string ts;  // RFC 3339, UTC
  std::string message_hash;
  std::string sender_domain;  // "" when the stored one is not a plain lower-case domain
  EventVerdict verdict;
  std::string type;
  std::vector<std::string> tactics;
  float injection_prob = 0;  // within 0 and 1
  std::string user_action;   // "none" for a scan, else the feedback's action
  std::string bundle_version;  // "unknown" when the stored one is not a plain version name
  std::optional<std::string> trigger;  // "list" only for a scan made for a mail list

  bool operator==(const ConsoleEvent&) const = default;
};

// None when the message hash is not 64 lower-case hexadecimal digits.
std::optional<ConsoleEvent> console_event_from_scan(const store::ScanRow& scan, std::string_view user_action);

// The names of `tactics` that events may carry, in their order (repeats kept).
std::vector<std::string> tactic_names(const std::vector<std::string>& tactics);

// The event as the console reads it; keys come out in byte order.
core::json::Value console_event_json(const ConsoleEvent& event);

}  // namespace api::state
