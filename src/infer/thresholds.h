#pragma once
// Verdict thresholds on the message score. A bundle's manifest carries a pair;
// the user's policy may set its own.
#include "core/json.h"

namespace infer {

// At least `dangerous` is dangerous, at least `suspicious` is suspicious (sender
// lists aside). Stored as read.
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

}  // namespace infer
