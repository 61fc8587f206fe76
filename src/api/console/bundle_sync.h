#pragma once
// The console's bundle sync: when the console assigns a version other than the
// loaded one, download, verify, warm up and activate it, then swap it into the
// running agent. A failed version is not tried again for UPDATE_RETRY_SECS.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "api/state/model.h"
#include "api/state/state.h"
#include "core/error.h"
#include "infer/keys.h"
#include "report/bundle_requests.h"
#include "report/console.h"
#include "update/warm_up.h"

namespace api::console {

inline constexpr int64_t UPDATE_RETRY_SECS = 21'600;
// "<version> <unix seconds>" of the last failed attempt.
inline constexpr std::string_view UPDATE_FAILED_SETTING = "console.update_failed";

// What the sync uses from outside the agent state; tests replace the keys, the
// byte cap and the warm-up.
struct BundleSyncSettings {
  infer::KeyList keys = infer::release_public_keys();
  uint64_t max_file_bytes = report::MAX_BUNDLE_FILE_BYTES;
  update::WarmUp warm_up = update::warm_up_callback();
};

// One attempt towards `target`. Only a store error fails; every other failure
// is logged and recorded in UPDATE_FAILED_SETTING.
core::Result<void> sync_bundle(const std::string& target, state::AppState& state,
                               const report::ConsoleClient& client);
core::Result<void> sync_bundle(const std::string& target, state::AppState& state,
                               const report::ConsoleClient& client, const BundleSyncSettings& settings);

// Loads `folder` and puts it in the model slot; scans in flight keep the model
// they started with. Returns the loaded version.
core::Result<std::string> install_bundle(state::AppState& state, const std::filesystem::path& folder);
core::Result<std::string> install_bundle(state::AppState& state, const std::filesystem::path& folder,
                                         const infer::KeyList& keys);

}  // namespace api::console
