#pragma once
// One sync round with the company console: the heartbeat, the console policy
// when its entity tag changed, the assigned bundle, then the metadata events of
// the scans and feedback stored since the last upload. The round stops at the
// first failure; what it already did stays done, and the next round, 300 s
// later, starts again from the heartbeat.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/state/status.h"
#include "core/error.h"
#include "report/console.h"

namespace api::state {
struct AppState;
}

namespace api::console {

// The computer's name and operating-system word, as enrolment and heartbeats send them.
using DeviceInfo = state::HostInfo;

inline constexpr int64_t EVENT_MAX_AGE_SECS = 604'800;
inline constexpr int64_t ROWS_PER_READ = 2'000;
inline constexpr size_t EVENTS_PER_BATCH = 500;

struct HeartbeatReply {
  std::string policy_etag;
  std::optional<std::string> bundle_version;  // none: no bundle assigned
  bool operator==(const HeartbeatReply&) const = default;
};

// The heartbeat answer's JSON text; a repeated key, a missing or non-text
// "policy_etag" or a "bundle_version" other than text or null is Transport
// "unexpected answer: " with the reader's message.
report::ConsoleResult<HeartbeatReply> read_heartbeat_reply(std::string_view json_text);

// Downloads and installs the bundle that the console assigns; only store
// failures are returned, everything else is handled inside.
using BundleSyncFn =
    std::function<core::Result<void>(std::string_view target, state::AppState&, const report::ConsoleClient&)>;

// The round's bundle step: sync_bundle with the built-in keys and limits.
core::Result<void> download_assigned_bundle(std::string_view target, state::AppState& state,
                                            const report::ConsoleClient& client);

struct RoundHooks {
  BundleSyncFn sync_bundle = download_assigned_bundle;
};

core::Result<void> sync_round(state::AppState& state, const report::ConsoleClient& client, const DeviceInfo& device,
                              const RoundHooks& hooks = {});

// The round's last step on its own: uploads the events of the rows after the
// cursors in batches, writing the cursors after each batch sent.
core::Result<void> upload_events(state::AppState& state, const report::ConsoleClient& client);

}  // namespace api::console
