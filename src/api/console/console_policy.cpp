/*
 * Turns console policy text into a validated Policy that keeps this computer's transport and
 * divergence threshold, and reinstalls a copy saved in the store.
 */
#include "api/console/console_policy.h"

#include "api/console/console_settings.h"
#include "api/state/state.h"
#include "policy/policy_file.h"
#include "policy/validate.h"
#include "store/settings.h"

namespace api::console {

core::Result<policy::Policy> parse_console_policy_text(std::string_view json_text, const policy::Policy& current) {
  policy::Policy next = HALVESTA_TRY(policy::parse_policy(json_text));
  // Copied before validation, so the check sees the policy exactly as it will run.
  next.transport = current.transport;
  next.divergence_threshold = current.divergence_threshold;
  HALVESTA_TRY(policy::validate_policy(next));
  return next;
}

core::Result<bool> apply_saved_policy(state::AppState& state) {
  auto saved = HALVESTA_TRY(store::get_setting(*state.store, POLICY_SETTING));
  if (!saved) return false;
  // A plain JSON parse first, so a damaged saved copy fails under the "read saved policy" context.
  HALVESTA_TRY(core::json::parse(*saved), "read saved policy");
  auto next = HALVESTA_TRY(parse_console_policy_text(*saved, state::policy(state)));
  HALVESTA_TRY(state::set_policy(state, std::move(next)));
  return true;
}

}  // namespace api::console
