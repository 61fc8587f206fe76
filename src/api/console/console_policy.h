#pragma once
// The policy that the company console sends: read in the JSON form of the
// policy file, with two settings that only this computer decides (the local
// API's transport and the divergence threshold) kept from the running policy,
// and validated before anything installs it.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "policy/policy.h"

namespace api::state {
struct AppState;
}

namespace api::console {

// The console's policy as JSON text. A key given twice, a value of the wrong
// type or an unknown enumeration text refuses it with the reader's message; so
// does a result that fails validation.
core::Result<policy::Policy> parse_console_policy_text(std::string_view json_text, const policy::Policy& current);

// Installs the console policy saved by an earlier sync round; false when none
// is saved. A saved copy that no longer reads or validates is an error and is
// left in the store.
core::Result<bool> apply_saved_policy(state::AppState& state);

}  // namespace api::console
