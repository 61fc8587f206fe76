/*
 * Turns console policy JSON into a validated policy that keeps the device's own transport and
 * divergence threshold, and reapplies a stored copy at start. Every entry point goes through the
 * text form: the JSON-value overload writes its value out and parses that text again.
 */
#include "api/console/policy.h"

#include "api/console/settings.h"
#include "api/state/state.h"
#include "policy/policy_file.h"
#include "policy/validate.h"
#include "store/settings.h"

namespace api::console {
namespace {

// Turns any reader failure into InvalidInput with the reader's message, so list and threshold
// parsing fail with one error kind.
template <class T>
core::Result<T> read_value_as(const core::json::Value& value) {
  auto read = core::json::read_value<T>(value);
  if (!read) return core::Error(core::ErrorKind::InvalidInput, read.error().message());
  return read;
}

}  // namespace

core::Result<policy::Policy> parse_console_policy_text(std::string_view json_text, const policy::Policy& current) {
  policy::Policy next = HALVESTA_TRY(policy::parse_policy(json_text));
  // The console cannot change these two fields: whatever its JSON holds, the current values win,
  // and validation then runs on the merged result.
  next.transport = current.transport;
  next.divergence_threshold = current.divergence_threshold;
  HALVESTA_TRY(policy::validate_policy(next));
  return next;
}

core::Result<policy::Policy> parse_console_policy(const core::json::Value& value, const policy::Policy& current) {
  return parse_console_policy_text(core::json::write(value), current);
}

core::Result<std::vector<std::string>> parse_string_list(const core::json::Value& value) {
  return read_value_as<std::vector<std::string>>(value);
}

core::Result<std::optional<policy::Thresholds>> parse_thresholds(const core::json::Value& value) {
  return read_value_as<std::optional<policy::Thresholds>>(value);
}

core::Result<bool> apply_saved_policy(state::AppState& state) {
  auto saved = HALVESTA_TRY(store::get_setting(*state.store, POLICY_SETTING));
  // No stored policy gives false and leaves the state as it was.
  if (!saved) return false;
  // The stored text must parse as JSON first; if it does not, the error comes back with "read
  // saved policy" as context, before any policy reading.
  HALVESTA_TRY(core::json::parse(*saved), "read saved policy");
  auto next = HALVESTA_TRY(parse_console_policy_text(*saved, state::policy(state)));
  HALVESTA_TRY(state::set_policy(state, std::move(next)));
  return true;
}

}  // namespace api::console
