// The installer subcommands: register, migrate and unregister the native
// messaging host, and write one manifest file.
#include <iostream>

#include "main/commands.h"
#include "core/files.h"
#include "core/json.h"
#include "core/os_text.h"
#include "main/file_steps.h"
#include "main/logging.h"
#include "register/register.h"

namespace halvesta_agent {
namespace {

namespace fs = std::filesystem;
using namespace registration;

// The extension id of an earlier registration's manifest text; none when it is unreadable.
std::optional<std::optional<std::string>> earlier_extension_id(Browser browser, const std::string& text) {
  // The outer optional is empty when the text cannot serve as a registration; an empty inner
  // optional means use the current default Firefox id.
  auto doc = core::json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Only the first entry of the list is read: add-on ids under allowed_extensions for Firefox,
  // origins under allowed_origins for Chrome and Edge.
  const char* key = browser == Browser::Firefox ? "allowed_extensions" : "allowed_origins";
  const auto list = doc->find(key);
  if (list == doc->end() || !list->is_array() || list->empty() || !(*list)[0].is_string()) return std::nullopt;
  const std::string value = (*list)[0].get<std::string>();
  if (browser == Browser::Firefox) {
    // The earlier default id becomes the current default.
    if (value == old_default_firefox_addon_id()) return std::optional<std::string>();
    return std::optional<std::string>(value);
  }
  constexpr std::string_view PREFIX = "chrome-extension://";
  if (!value.starts_with(PREFIX) || value.size() <= PREFIX.size() || !value.ends_with("/")) return std::nullopt;
  return std::optional<std::string>(value.substr(PREFIX.size(), value.size() - PREFIX.size() - 1));
}

}  // namespace

core::Result<void> run_register_native_hosts(const cli::RegisterNativeHosts& args) {
  auto locations = HALVESTA_TRY(native_host_locations(args.manifest_dir));
  BrowserSelection selection;
  selection.chrome_extension_id = args.chrome_extension_id;
  selection.edge_extension_id = args.edge_extension_id;
  selection.firefox_extension_id = args.firefox_extension_id;
  // An explicit Firefox id turns on Firefox registration even without --firefox.
  selection.firefox = args.firefox || args.firefox_extension_id.has_value();
  auto written = HALVESTA_TRY(register_native_hosts(locations, selection, args.host_path));
  // Prints every path register_native_hosts reports as written.
  for (const auto& path : written) std::cout << "registered " << core::display_path(path) << "\n";
  return check_stdout();
}

core::Result<void> run_migrate_native_hosts(const cli::MigrateNativeHosts& args) {
  auto locations = HALVESTA_TRY(native_host_locations(args.manifest_dir));
  BrowserSelection selection;
  std::vector<Browser> migrated;
  // A browser is carried over only when its old manifest can be read and no current manifest
  // exists; each one found sets its id in one shared selection.
  for (Browser browser : ALL_BROWSERS) {
    auto old_text = core::read_file(manifest_path(locations.manifest_dir, browser, OLD_HOST_NAME));
    if (!old_text) continue;
    std::error_code ec;
    // symlink_status makes even a dangling link at the current manifest path count as an existing
    // registration, which is left alone.
    if (fs::exists(fs::symlink_status(manifest_path(locations.manifest_dir, browser, HOST_NAME), ec))) continue;
    const auto id = earlier_extension_id(browser, *old_text);
    if (!id) {
      logging::logger("halvesta_agent::register")
          ->warn("the Orvik registration for {} is unreadable", browser_name(browser));
      continue;
    }
    switch (browser) {
      case Browser::Chrome: selection.chrome_extension_id = *id; break;
      case Browser::Edge: selection.edge_extension_id = *id; break;
      case Browser::Firefox:
        selection.firefox_extension_id = *id;
        selection.firefox = true;
        break;
    }
    migrated.push_back(browser);
  }
  // Nothing to carry over, as on a new install: success with no output.
  if (migrated.empty()) return core::ok();
  // One registration call covers all the browsers collected above.
  HALVESTA_TRY(register_native_hosts(locations, selection, args.host_path));
  for (Browser browser : migrated)
    std::cout << "carried the Orvik registration over for " << browser_name(browser) << "\n";
  return check_stdout();
}

core::Result<void> run_unregister_native_hosts(const cli::UnregisterNativeHosts& args) {
  auto locations = HALVESTA_TRY(native_host_locations(args.manifest_dir));
  // Both removals run before either result is checked, so a failure with the current host name
  // does not stop the old one from being removed; the current one's error is returned first.
  auto current = unregister_native_hosts(locations, HOST_NAME);
  auto old = unregister_native_hosts(locations, OLD_HOST_NAME);
  HALVESTA_TRY(std::move(current));
  HALVESTA_TRY(std::move(old));
  std::cout << "native messaging hosts unregistered\n";
  return check_stdout();
}

core::Result<void> run_native_host_manifest(const cli::NativeHostManifest& args) {
  auto text = HALVESTA_TRY(manifest_json(args.browser, args.extension_id, args.host_path));
  const fs::path parent = args.out.parent_path();
  // A bare file name has no parent, so no folder is created.
  if (!parent.empty())
    HALVESTA_TRY(make_dirs(parent, 0755), "create " + core::display_path(parent));
  // The manifest is written with MANIFEST_MODE, and a failure names the path in its message.
  HALVESTA_TRY(core::write_file_in_place(args.out, text, registration::MANIFEST_MODE),
      "write " + core::display_path(args.out));
  std::cout << "wrote the " << browser_name(args.browser) << " native messaging host manifest to "
            << core::display_path(args.out) << "\n";
  return check_stdout();
}

}  // namespace halvesta_agent
