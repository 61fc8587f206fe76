#include "api/console/console_policy.h"

#include "api/console/console_settings.h"
#include "api/state/state.h"
#include "policy/policy_file.h"
#include "policy/validate.h"
#include "store/settings.h"

namespace api::console {

core::Result<policy::Policy> parse_console_policy_text(std::string_view json_text, const policy::Policy& current) {
  auto read = policy::parse_policy(json_text);
  if (!read) return read;
  policy::Policy next = std::move(*read);
  next.transport = current.transport;
  next.divergence_threshold = current.divergence_threshold;
  if (auto valid = policy::validate_policy(next); !valid) return std::move(valid).error();
  return next;
}

core::Result<bool> apply_saved_policy(state::AppState& state) {
  auto saved = store::get_setting(*state.store, POLICY_SETTING);
  if (!saved) return std::move(saved).error();
  if (!*saved) return false;
  if (auto parsed = core::json::parse(**saved); !parsed) return std::move(parsed).error().context("read saved policy");
  auto next = parse_console_policy_text(**saved, state::policy(state));
  if (!next) return std::move(next).error();
  if (auto installed = state::set_policy(state, std::move(*next)); !installed) return std::move(installed).error();
  return true;
}

}  // namespace api::console
