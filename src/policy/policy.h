#pragma once
// The policy record as the verdict and the model bundle see it. Reading and
// validating policy files builds on these types.
#include <optional>
#include <string>
#include <vector>

#include <cstdint>

#include "core/json.h"
#include "explain/verdict_settings.h"
#include "infer/thresholds.h"
#include "policy/default_origins.h"

namespace policy {

// The verdict's types live in the layers below; the policy names them too.
using Thresholds = infer::Thresholds;
using infer::DEFAULT_THRESHOLDS;
using SenderStatus = explain::SenderStatus;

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

// The part of the policy the verdict reads.
inline explain::VerdictSettings verdict_settings(const Policy& p) {
  return {p.thresholds, p.injection_threshold, p.divergence_threshold};
}

}  // namespace policy
