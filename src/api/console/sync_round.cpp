/*
 * Runs one console sync round in a fixed order. A heartbeat reports the agent and device and gets
 * back the policy tag and the assigned bundle; the policy step, the bundle step and the event
 * upload follow, and each step's failure carries its step name as context. The policy step
 * compares the tag with the one kept in the store, so an unchanged tag skips the download. The
 * bundle step records the target in the store and hands it to a replaceable hook.
 */
#include "api/console/sync_round.h"

#include "api/console/bundle_sync.h"

#include "api/console/console_policy.h"
#include "api/console/console_settings.h"
#include "core/log.h"
#include "api/state/state.h"
#include "store/settings.h"

namespace api::console {
namespace {

using Json = core::json::Value;

core::Result<HeartbeatReply> heartbeat(state::AppState& state, const report::ConsoleClient& client,
                                       const DeviceInfo& device) {
  const std::string bundle = state::bundle_version(state);
  const Json body = {{"agent_version", state.agent_version},
                     {"bundle_version", bundle.empty() ? Json(nullptr) : Json(bundle)},
                     {"os", device.os},
                     {"hostname", device.hostname}};
  auto answer = report::send_request(client, "POST", "heartbeat", body);
  if (!answer) return report::to_error(answer.error());
  auto reply = read_heartbeat_reply(answer->json_text);
  if (!reply) return report::to_error(reply.error());
  return std::move(*reply);
}

core::Result<void> sync_policy(state::AppState& state, const report::ConsoleClient& client, const std::string& etag) {
  store::Store& s = *state.store;
  auto saved_etag = HALVESTA_TRY(store::get_setting(s, POLICY_ETAG_SETTING));
  // The tag matches the one stored after the last applied policy, so there is nothing to fetch.
  if (saved_etag && *saved_etag == etag) return {};

  auto answer = report::send_request(client, "GET", "policy", std::nullopt);
  if (!answer) return report::to_error(answer.error());
  const policy::Policy current = state::policy(state);
  auto next = parse_console_policy_text(answer->json_text, current);
  if (!next) {
    // The tag stays unwritten, so the next round fetches and judges it again.
    core::logger("api::console")->warn("console policy refused, keeping the last one: {}", next.error().message());
    return {};
  }
  // Turning reporting on never uploads what was stored while it was off.
  if (current.reporting == policy::ReportingLevel::Off && next->reporting != policy::ReportingLevel::Off) {
    HALVESTA_TRY(skip_cursors_to_newest(s));
  }
  // The console's raw JSON is stored rather than the merged policy, so apply_saved_policy can
  // merge it again with the local transport and threshold. The tag is written last, so a failure
  // on either write leaves it unwritten and the next round fetches again.
  HALVESTA_TRY(state::set_policy(state, std::move(*next)));
  HALVESTA_TRY(store::set_setting(s, POLICY_SETTING, core::json::write(answer->value)));
  return store::set_setting(s, POLICY_ETAG_SETTING, etag);
}

core::Result<void> sync_bundle_target(state::AppState& state, const report::ConsoleClient& client,
                                      const std::optional<std::string>& target, const RoundHooks& hooks) {
  // With no assigned bundle, the stored target is deleted and no download runs.
  if (!target) return store::delete_setting(*state.store, BUNDLE_TARGET_SETTING);
  HALVESTA_TRY(store::set_setting(*state.store, BUNDLE_TARGET_SETTING, *target));
  return hooks.sync_bundle(*target, state, client);
}

}  // namespace

// Other keys are skipped; a key given twice is refused.
const core::json::Record<HeartbeatReply>& json_record(core::json::Tag<HeartbeatReply>) {
  // Built on the first call and shared afterwards; policy_etag must be present, while
  // bundle_version may be absent or null.
  static const auto record = core::json::Record<HeartbeatReply>("HeartbeatReply")
                                 .required("policy_etag", &HeartbeatReply::policy_etag)
                                 .optional("bundle_version", &HeartbeatReply::bundle_version);
  return record;
}

report::ConsoleResult<HeartbeatReply> read_heartbeat_reply(std::string_view json_text) {
  auto reply = core::json::read<HeartbeatReply>(json_text);
  // A malformed reply is reported as a transport failure, not as invalid input.
  if (!reply) return report::ConsoleError::transport("unexpected answer: " + reply.error().message());
  return std::move(*reply);
}

core::Result<void> download_assigned_bundle(std::string_view target, state::AppState& state,
                                            const report::ConsoleClient& client) {
  return sync_bundle(std::string(target), state, client);
}

core::Result<void> sync_round(state::AppState& state, const report::ConsoleClient& client, const DeviceInfo& device,
                              const RoundHooks& hooks) {
  auto reply = HALVESTA_TRY(heartbeat(state, client, device), "heartbeat");
  HALVESTA_TRY(sync_policy(state, client, reply.policy_etag), "policy");
  // The context names the target version, or reads "bundle target" when none was assigned.
  HALVESTA_TRY(sync_bundle_target(state, client, reply.bundle_version, hooks),
      "bundle " + reply.bundle_version.value_or("target"));
  return upload_events(state, client).context("metadata events");
}

}  // namespace api::console
