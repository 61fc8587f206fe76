/*
 * Runs the agent's self-update steps with a release client built from Settings on each call.
 * check_for_update and download_update each call post once. On success they post the offer,
 * Current or Downloaded. On any error, including a client that could not be built, they log a
 * warning and post Failed with the download page. run_installer only builds the command and starts
 * nothing.
 */
#include "app_update/app_update.h"

#include <spdlog/spdlog.h>

namespace halvesta_agent::app_update {
namespace {

namespace release = update::release;

// The clone is made on the first call and reused, so every message carries this module's logger
// name.
std::shared_ptr<spdlog::logger> logger() {
  static const auto log = spdlog::default_logger()->clone("halvesta_agent::app_update");
  return log;
}

release::Result<release::ReleaseClient> client_for(const Settings& s) {
  return release::release_client(s.manifest_url, s.keys, s.platform, HALVESTA_VERSION);
}

}  // namespace

Settings build_settings() {
  return Settings{HALVESTA_RELEASE_MANIFEST_URL, HALVESTA_DOWNLOAD_PAGE_URL, HALVESTA_INSTALLER_COMMAND, "linux",
                  infer::release_public_keys()};
}

void check_for_update(const std::function<void(UpdateCheckOutcome)>& post, std::string_view installed_version,
                      const Settings& settings) {
  auto client = client_for(settings);
  // A client error is moved into the check's result type, so one branch below handles both
  // failures.
  auto result = client ? release::check_release(*client, installed_version)
                       : release::Result<release::CheckResult>(std::move(client).error());
  if (!result) {
    logger()->warn("update check: {}; opening the download page", release::release_error_text(result.error()));
    post(release::Failed{settings.download_page});
  } else if (result->offer) {
    post(std::move(*result->offer));
  } else {
    logger()->info("update check: up to date (the latest release is {})", result->latest_version);
    post(release::Current{});
  }
}

void download_update(const std::function<void(UpdateDownloadOutcome)>& post, const UpdateOffer& offer,
                     const std::filesystem::path& data_dir, const Settings& settings) {
  auto client = client_for(settings);
  auto path = client ? release::download_installer(*client, offer, data_dir / "updates")
                     : release::Result<std::filesystem::path>(std::move(client).error());
  if (!path) {
    logger()->warn("update download: {}; opening the download page", release::release_error_text(path.error()));
    post(release::Failed{settings.download_page});
    return;
  }
  post(release::Downloaded{std::move(*path)});
}

InstallerCommand run_installer(const std::filesystem::path& installer, const Settings& settings) {
  return InstallerCommand{settings.installer_command, {installer.string()}};
}

}  // namespace halvesta_agent::app_update
