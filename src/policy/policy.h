#pragma once
// The policy record as the verdict and the model bundle see it. Reading and
// validating policy files builds on these types.
#include <optional>

#include "explain/verdict_settings.h"
#include "infer/thresholds.h"

namespace policy {

// The verdict's types live in the layers below; the policy names them too.
using Thresholds = infer::Thresholds;
using infer::DEFAULT_THRESHOLDS;
using SenderStatus = explain::SenderStatus;

struct Policy {
  std::optional<Thresholds> thresholds;  // none: the verdict uses DEFAULT_THRESHOLDS
  double injection_threshold = 0.5;      // AI_INJECTION when the injection probability reaches it
  double divergence_threshold = 0.2;     // VIEWS_DIVERGE when the two views differ by this much

  bool operator==(const Policy&) const = default;
};

// The part of the policy the verdict reads.
inline explain::VerdictSettings verdict_settings(const Policy& p) {
  return {p.thresholds, p.injection_threshold, p.divergence_threshold};
}

}  // namespace policy
