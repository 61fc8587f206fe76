#pragma once
// The agent's self-update tasks: the release check, the installer download and
// the command that starts a downloaded installer. Each task reports exactly one
// outcome through `post`; failures are logged and ask for the download page.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "infer/keys.h"
#include "update/release.h"

namespace halvesta_agent::app_update {

using update::release::UpdateCheckOutcome;
using update::release::UpdateDownloadOutcome;
using update::release::UpdateOffer;

// Build settings; tests point them at a local update host.
struct Settings {
  std::string manifest_url;
  std::string download_page;
  std::string installer_command;
  std::string platform = "linux";
  infer::KeyList keys;
};
Settings build_settings();

// The release check; `post` receives the outcome (it may drop it when the shell is gone).
void check_for_update(const std::function<void(UpdateCheckOutcome)>& post, std::string_view installed_version,
                      const Settings& settings = build_settings());

// The installer download into `data_dir`/updates for an offer of the last check.
void download_update(const std::function<void(UpdateDownloadOutcome)>& post, const UpdateOffer& offer,
                     const std::filesystem::path& data_dir, const Settings& settings = build_settings());

// The program and arguments that install a downloaded package.
struct InstallerCommand {
  std::string program;
  std::vector<std::string> args;
};
InstallerCommand run_installer(const std::filesystem::path& installer, const Settings& settings = build_settings());

}  // namespace halvesta_agent::app_update
