// The small routes of a paired client: status, pause, resume, policy, the
// extension's sites and bringing the app window to the front.
#include <chrono>

#include "api/state/client_checks.h"
#include "core/log.h"
#include "api/state/pairing.h"
#include "api/routes/routes.h"
#include "api/state/state.h"
#include "api/state/status.h"
#include "paths/show_event.h"
#include "policy/lookups.h"

namespace api::routes {

// The body of the extension's sites report: the sites it says are on.
struct SitesRequest {
  std::vector<std::string> on;
};

inline const core::json::Record<SitesRequest>& json_record(core::json::Tag<SitesRequest>) {
  // "on" is required and any other key makes the body invalid.
  static const auto record =
      core::json::Record<SitesRequest>("SitesRequest").required("on", &SitesRequest::on).refuse_unknown();
  return record;
}

namespace {

// Passed to signal_show_event when the app window is asked to come to the front.
constexpr std::chrono::seconds SHOW_WINDOW_LIMIT{2};

http::Response ok_response() { return json_response(200, core::json::Value{{"ok", true}}); }

}  // namespace

// Answers with the current status snapshot. If building it fails, the error goes only to the log
// and the caller gets a generic 500.
http::Response status_response(state::AppState& state) {
  auto snapshot = state::status_snapshot(state);
  if (snapshot) return json_response(200, *snapshot);
  core::logger("api::routes")->error("status: {}", snapshot.error().message());
  return error_response(500, "internal error");
}

http::Response handle_get_status(state::AppState& state) { return status_response(state); }

// Pausing and resuming answer with the status as it stands afterwards.
http::Response handle_pause(state::AppState& state) {
  state::pause(state);
  return status_response(state);
}

http::Response handle_resume(state::AppState& state) {
  state::resume(state);
  return status_response(state);
}

http::Response handle_get_policy(state::AppState& state) {
  // The effective policy's view, plus the Outlook integration kind under "outlook_web".
  core::json::Value view = policy::policy_view_json(state::effective_policy(state));
  view["outlook_web"] = state::outlook_integration_kind(state);
  return json_response(200, view);
}

// Only a caller identified as the native host may report the sites. Every entry is checked before
// writing, so one unknown site rejects the whole list and nothing is stored. An empty list passes
// and is written.
http::Response handle_sites(state::AppState& state, const std::optional<Caller>& caller, std::string_view body) {
  if (!caller || caller->client != state::NATIVE_HOST_CLIENT) {
    return error_response(403, "only the native host reports the sites");
  }
  auto sites = core::json::read<SitesRequest>(body);
  if (!sites) return error_response(400, "invalid sites request: " + sites.error().message());
  for (const auto& site : sites->on) {
    if (site != "gmail" && site != "outlook") return error_response(400, "unknown site " + site);
  }
  if (auto written = state::write_sites_on(state, sites->on); !written) {
    core::logger("api::routes")->error("sites: {}", written.error().message());
    return error_response(500, "internal error");
  }
  return ok_response();
}

http::Response handle_open_app(state::AppState& state) {
  const std::filesystem::path data_dir = state.data_dir;
  auto shown = paths::signal_show_event(data_dir, SHOW_WINDOW_LIMIT);
  // 503 both when signalling fails and when it reports that no window answered.
  if (shown && *shown) return ok_response();
  return error_response(503, "no window");
}

}  // namespace api::routes
