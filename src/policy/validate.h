#pragma once
// The checks every policy passes before the agent uses it, whatever its source.
#include "core/error.h"
#include "policy/policy.h"

namespace policy {

// The first failed check, in this order, as one sentence beginning "policy: ":
// the four thresholds within 0 and 1 (finite), suspicious below dangerous,
// console_url present in company mode, console_url an https:// URL without white
// space, control characters or any of " & | ^ < > % `, the sender lists
// lower-case domains, and no allowed origin "null" (any letter case): browsers
// send that origin for sandboxed frames and local files of any site.
core::Result<void> validate_policy(const Policy& policy);

}  // namespace policy
