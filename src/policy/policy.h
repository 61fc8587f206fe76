#pragma once
// The policy record as the verdict and the model bundle see it. Reading and
// validating policy files builds on these types.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "policy/default_origins.h"

namespace policy {

// Verdict thresholds on the message score: at least `dangerous` is dangerous,
// at least `suspicious` is suspicious (sender lists aside). Stored as read.
struct Thresholds {
  double suspicious = 0.3;
  double dangerous = 0.7;

  bool operator==(const Thresholds&) const = default;
};

// JSON form: {"suspicious": n, "dangerous": n} (both required, integers read as
// doubles, other keys skipped) or the array [suspicious, dangerous].
inline const core::json::Record<Thresholds>& json_record(core::json::Tag<Thresholds>) {
  static const auto record = core::json::Record<Thresholds>("Thresholds")
                                 .required("suspicious", &Thresholds::suspicious)
                                 .required("dangerous", &Thresholds::dangerous);
  return record;
}

// Used when neither the policy nor a valid bundle sets thresholds.
inline constexpr Thresholds DEFAULT_THRESHOLDS{0.3, 0.7};

enum class PolicyMode : uint8_t {
  Individual,
  Company,  // needs console_url
};

enum class ReportingLevel : uint8_t {
  Off,
  Metadata,            // metadata events of scans and feedback
  MetadataAndReports,  // also user reports with the reported message
};

// The local API's loopback transport.
enum class TransportMode : uint8_t {
  Http,
  HttpsLocalCa,
};

// A default-constructed Policy is the default policy: that of an empty JSON object.
struct Policy {
  std::optional<Thresholds> thresholds;  // none: the verdict uses DEFAULT_THRESHOLDS
  double injection_threshold = 0.5;      // AI_INJECTION when the injection probability reaches it
  double divergence_threshold = 0.2;     // VIEWS_DIVERGE when the two views differ by this much
  PolicyMode mode = PolicyMode::Individual;
  ReportingLevel reporting = ReportingLevel::Off;
  std::optional<std::string> console_url;
  std::vector<std::string> allowed_origins = default_allowed_origins();  // web origins the local API accepts
  TransportMode transport = TransportMode::Http;
  std::vector<std::string> allow_senders;  // domains always allowed, subdomains included
  std::vector<std::string> block_senders;  // domains always blocked; block wins

  bool operator==(const Policy&) const = default;
};

// The sender-list decision for a message's sender.
enum class SenderStatus : uint8_t {
  None = 0,
  Allowed = 1,  // the verdict treats it as None when SPF, DKIM or DMARC failed
  Blocked = 2,
};

}  // namespace policy
