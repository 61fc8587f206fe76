/*
 * Brings the running agent to the bundle version the console assigns. sync_bundle stops early when
 * that version is already loaded or failed within the retry window. Otherwise it makes one
 * attempt: it asks the console for the assignment, downloads and activates the bundle through a
 * BundleInstaller, and loads it with install_bundle. The attempt's Outcome decides the store
 * marker: a failure writes "<version> <seconds>", an install deletes it, and anything else leaves
 * it as it is.
 */
#include "api/console/bundle_sync.h"

#include <charconv>

#include "core/log.h"
#include "core/text.h"
#include "store/settings.h"
#include "update/bundles.h"
#include "update/install.h"

namespace api::console {
namespace {

// Whether the failure marker says `target` failed less than UPDATE_RETRY_SECS ago.
bool failed_recently(const std::string& marker, const std::string& target, int64_t now) {
  std::string_view rest = core::text::trim_white_space(marker);
  // The first word must equal `target` exactly. A marker with no second word never counts as a
  // recent failure.
  const size_t gap = rest.find_first_of(" \t\r\n");
  if (gap == std::string_view::npos || rest.substr(0, gap) != target) return false;
  rest = core::text::trim_white_space(rest.substr(gap));
  const std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n"));
  int64_t t = 0;
  // The second word must be a whole decimal integer. For example, "v7 1000" at now 20000 gives
  // 19000, which is under 21600, so the failure is recent.
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), t);
  if (ec != std::errc() || end != word.data() + word.size()) return false;
  // A time in the future counts as recent; saturate rather than overflow.
  if (t > 0 && now < INT64_MIN + t) return true;
  // With a negative t, now - t can overflow only when now is huge, so the failure lies far in the
  // past.
  if (t < 0 && now > INT64_MAX + t) return false;
  return now - t < UPDATE_RETRY_SECS;
}

// Clamped so that the signed arithmetic in failed_recently and the marker's number stay in range.
int64_t now_secs(state::AppState& state) {
  const uint64_t now = state.now_unix();
  return now > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(now);
}

// What one attempt came to: installed, nothing to do, or a failure's text.
struct Outcome {
  bool installed = false;
  std::optional<std::string> failure;
};

}  // namespace

core::Result<std::string> install_bundle(state::AppState& state, const std::filesystem::path& folder,
                                         const infer::KeyList& keys) {
  // The version is read before `loaded` is moved into the state's model slot.
  auto loaded = HALVESTA_TRY(explain::load_model(folder, keys));
  std::string version = loaded.bundle_version();
  HALVESTA_TRY(state::replace_model(state, std::move(loaded)));
  return version;
}

core::Result<std::string> install_bundle(state::AppState& state, const std::filesystem::path& folder) {
  return install_bundle(state, folder, infer::release_public_keys());
}

core::Result<void> sync_bundle(const std::string& target, state::AppState& state,
                               const report::ConsoleClient& client) {
  return sync_bundle(target, state, client, BundleSyncSettings{});
}

core::Result<void> sync_bundle(const std::string& target, state::AppState& state, const report::ConsoleClient& client,
                               const BundleSyncSettings& settings) {
  // An empty running version is passed to the installer as none.
  const std::string running = state::bundle_version(state);
  if (running == target) return {};

  // A store error here fails the sync. A marker for another version does not hold this one back.
  auto marker = HALVESTA_TRY(store::get_setting(*state.store, UPDATE_FAILED_SETTING));
  if (marker && failed_recently(*marker, target, now_secs(state))) return {};

  update::BundleInstaller installer{state.data_dir, settings.keys, settings.warm_up, settings.max_file_bytes,
                                    running.empty() ? std::nullopt : std::optional<std::string>(running)};
  // The current folder before the attempt, kept so that a model that fails to load can point
  // "current" back at it.
  std::optional<std::string> was_current;
  if (auto dir = update::current_bundle_dir(state.data_dir))
    was_current = core::text::sanitize_utf8(dir->filename().string());

  // The lambda returns {false, text} for a failure, {} when there is nothing to do, and {true,
  // none} after an install.
  auto attempt = [&]() -> Outcome {
    auto assignment = report::bundle_assignment(client);
    if (!assignment) return {false, report::console_error_text(assignment.error())};
    if (!*assignment || (*assignment)->bundle_version != target) return {};

    auto fetch = [&client](const std::string& version, const std::string& file, uint64_t limit) {
      return report::fetch_bundle_file(client, version, file, limit);
    };
    auto activated = update::install_assignment(installer, **assignment, fetch);
    if (!activated) return {false, activated.error().message()};

    // Activation has already moved "current" on disk, so a load failure restores the earlier
    // folder. A failed restore is only logged, and the load error is what gets recorded.
    auto loaded = install_bundle(state, activated->dir, settings.keys);
    if (!loaded) {
      if (auto restored = update::set_current_bundle(state.data_dir, was_current); !restored)
        core::logger("api::console")->warn("current bundle not restored: {}", restored.error().message());
      return {false, loaded.error().message()};
    }
    return {true, std::nullopt};
  };

  const Outcome outcome = attempt();
  if (outcome.failure) {
    core::logger("api::console")->warn("bundle {} not installed: {}", target, *outcome.failure);
    // Clamped at 0, so a target "v7" at now 1000 writes "v7 1000" and never a negative time.
    return store::set_setting(*state.store, UPDATE_FAILED_SETTING,
                              target + " " + std::to_string(std::max<int64_t>(now_secs(state), 0)));
  }
  // With no assignment, or one for another version, the marker stays as it is.
  if (!outcome.installed) return {};
  return store::delete_setting(*state.store, UPDATE_FAILED_SETTING);
}

}  // namespace api::console
