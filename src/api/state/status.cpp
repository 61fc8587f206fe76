/*
 * Builds read-only views of the agent. The status snapshot combines store counts of today and all
 * time, the pause deadline and each site's last time, with today measured from the state's
 * day-start function. model_info pairs the loaded model's name and version with the time this
 * version was first seen. The host name is taken from the system, then the environment, and is
 * trimmed of control characters.
 */
#include "api/state/status.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "api/state/client_checks.h"
#include "api/state/milestones.h"
#include "api/state/state.h"
#include "core/text.h"
#include "store/statistics.h"

namespace api::state {
namespace {

core::json::Value optional_secs(const std::optional<int64_t>& t) { return t ? core::json::Value(*t) : core::json::Value(); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool blank(std::string_view s) { return core::text::trim_white_space(s).empty(); }

}  // namespace

// Walks COUNT_MILESTONES in list order and returns the first entry strictly above total. A total
// equal to a milestone therefore gets the next one.
std::optional<uint64_t> next_count_milestone(uint64_t total) {
  for (uint64_t n : COUNT_MILESTONES) {
    if (n > total) return n;
  }
  return std::nullopt;
}

core::Result<core::json::Value> status_snapshot(AppState& state) {
  const uint64_t now = state.now_unix();
  // Today starts at the day start of the current wall time under the state's day-start function.
  const int64_t today_start = day_start_of(state, static_cast<int64_t>(now));
  auto today = HALVESTA_TRY(store::emails_since(*state.store, today_start));
  auto totals = HALVESTA_TRY(store::label_totals(*state.store));
  const auto next = next_count_milestone(totals.all);
  const uint64_t paused = state.paused_until.load();
  // A deadline that is 0 or already passed is shown as null.
  return core::json::Value{
      {"milestone", {{"checked", totals.all}, {"next", next ? core::json::Value(*next) : core::json::Value()}}},
      {"paused_until", paused > now ? core::json::Value(paused) : core::json::Value()},
      {"sites",
       {{"gmail", optional_secs(last_site_time(state, "gmail"))},
        {"outlook-web", optional_secs(last_site_time(state, "outlook-web"))}}},
      {"today", {{"checked", today.emails}, {"flagged", today.flagged}}},
  };
}

std::optional<ModelInfo> model_info(AppState& state) {
  const auto model = current_model(state);
  if (!model) return std::nullopt;
  const auto since = bundle_seen_at(state);
  // When no first-seen time is recorded for the bundle, the current wall time stands in for it.
  return ModelInfo{model->bundle->manifest.model_name, model->bundle_version(),
                   since ? *since : static_cast<int64_t>(state.now_unix())};
}

HostInfo host_info_from(std::string_view system_name, const char* env_name) {
  std::string name = core::text::sanitize_utf8(system_name);
  // A system name that is empty or only white space falls back to HOSTNAME. A missing or non-UTF-8
  // HOSTNAME gives "unknown".
  if (blank(name)) {
    name = env_name && core::text::is_valid_utf8(env_name) ? std::string(env_name) : std::string();
    if (!env_name || !core::text::is_valid_utf8(env_name)) name = "unknown";
  }
  std::string out;
  size_t kept = 0;
  // Control characters are dropped before counting, and the limit counts code points, not bytes. A
  // name of 300 letters keeps its first 255.
  for (char32_t c : core::text::decode_utf8(name)) {
    if (is_control(c)) continue;
    if (kept == HOST_NAME_MAX_CHARS) break;
    core::text::append_utf8(out, c);
    ++kept;
  }
  return HostInfo{std::move(out), "linux"};
}

HostInfo host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  std::string system_name;
  // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
  // NUL even when the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) == 0) system_name = buf;
  return host_info_from(system_name, std::getenv("HOSTNAME"));
}

}  // namespace api::state
