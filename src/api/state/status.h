#pragma once
// Read-only views of the agent: the status object of GET /v1/status, what the
// app window shows of the loaded model, and the computer's name for the console.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace api::state {

struct AppState;

// The first count milestone above `total`; none from the last one on.
std::optional<uint64_t> next_count_milestone(uint64_t total);

// {"milestone": {"checked", "next"}, "paused_until", "sites": {"gmail",
// "outlook-web"}, "today": {"checked", "flagged"}}; fails only when a store
// query fails.
core::Result<core::json::Value> status_snapshot(AppState& state);

struct ModelInfo {
  std::string name;
  std::string version;
  int64_t since = 0;  // when this agent first had the version loaded
  bool operator==(const ModelInfo&) const = default;
};
std::optional<ModelInfo> model_info(AppState& state);

inline constexpr size_t HOST_NAME_MAX_CHARS = 255;

struct HostInfo {
  std::string hostname;
  std::string os;
};
// The host name from the system, else HOSTNAME from the environment, else
// "unknown"; control characters removed, at most 255 characters.
HostInfo host_name();
// The same rules over given values (a name that is not UTF-8 gets U+FFFD).
HostInfo host_info_from(std::string_view system_name, const char* env_name);

}  // namespace api::state
