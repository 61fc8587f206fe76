#pragma once
// Read-only questions to a policy: may this web origin call the local API, what
// do the sender lists say of a domain, and the policy as GET /v1/policy shows it.
#include <string_view>

#include "core/json.h"
#include "policy/policy.h"

namespace policy {

// The origin, trimmed of Unicode white space, equals an entry of allowed_origins
// with ASCII letters compared without case and every other character exactly.
// Entries are used as stored and none is a wildcard ("*" admits only "*"). A
// blank origin and the opaque origin "null" are never allowed.
bool origin_allowed(const Policy& policy, std::string_view origin);

// The domain, trimmed, without trailing dots and ASCII lower-cased, is blocked
// when it equals or is a subdomain of a block_senders entry, else allowed by an
// allow_senders entry, else none. A blank domain gives none.
SenderStatus sender_verdict(const Policy& policy, std::string_view domain);

// {"allowed_origins", "console_url" (null when none), "injection_threshold",
// "mode", "reporting", "thresholds" (0.3 and 0.7 when the policy has none)}.
// Numbers that are not finite are null.
core::json::Value policy_view_json(const Policy& policy);

}  // namespace policy
