#pragma once
// What the verdict takes from the user's policy and sender lists, as plain values.
#include <cstdint>
#include <optional>

#include "infer/thresholds.h"

namespace explain {

struct VerdictSettings {
  std::optional<infer::Thresholds> thresholds;  // none: the verdict uses infer::DEFAULT_THRESHOLDS
  double injection_threshold = 0.5;             // AI_INJECTION when the injection probability reaches it
  double divergence_threshold = 0.2;            // VIEWS_DIVERGE when the two views differ by this much

  bool operator==(const VerdictSettings&) const = default;
};

// The sender-list decision for a message's sender.
enum class SenderStatus : uint8_t {
  None = 0,
  Allowed = 1,  // the verdict treats it as None when SPF, DKIM or DMARC failed
  Blocked = 2,
};

}  // namespace explain
