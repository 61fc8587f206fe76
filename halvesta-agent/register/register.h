#pragma once
// Native-messaging host registrations for this user's browsers.
//
// The manifests live in the agent's manifest folder
// (<manifest folder>/<browser>/<host>.json); a browser finds one through a
// symbolic link named <host>.json in its own manifest folder, which points at
// the manifest's absolute path. Every registration is made under the current
// host name and under the earlier product's one.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/user_dirs.h"

namespace halvesta_agent::registration {

// Browsers read the manifests as their own user, so everyone may read them.
inline constexpr std::filesystem::perms MANIFEST_MODE{0644};

enum class Browser { Chrome, Edge, Firefox };
inline constexpr std::array<Browser, 3> ALL_BROWSERS = {Browser::Chrome, Browser::Edge, Browser::Firefox};

inline constexpr std::string_view HOST_NAME = "com.halvesta.agent";
inline constexpr std::string_view OLD_HOST_NAME = "com.orvik.agent";
inline constexpr std::array<std::string_view, 2> HOST_NAMES = {HOST_NAME, OLD_HOST_NAME};

// Build settings: the add-on id a Firefox manifest lists when none is given,
// and the one the earlier product listed that way.
std::string_view default_firefox_addon_id();
std::string_view old_default_firefox_addon_id();

// "chrome", "edge", "firefox": the command-line value and the manifest subfolder.
std::string_view browser_name(Browser browser);

struct NativeHostLocations {
  std::filesystem::path home;          // the user's home folder
  std::filesystem::path manifest_dir;  // where our manifests are written
  std::filesystem::path config_dir;    // $XDG_CONFIG_HOME, else <home>/.config
};

// HOME (the error "no home directory" when unset or empty); the manifest folder
// given, else "native-hosts" in the data folder.
core::Result<NativeHostLocations> native_host_locations(const std::optional<std::filesystem::path>& manifest_dir,
                                                         const platform::UserContext& user = platform::current_user());

// The folders in which the browser looks for <host>.json (Chromium rides with Chrome).
std::vector<std::filesystem::path> browser_manifest_dirs(const NativeHostLocations& locations, Browser browser);

struct BrowserSelection {
  std::optional<std::string> chrome_extension_id;
  std::optional<std::string> edge_extension_id;
  std::optional<std::string> firefox_extension_id;
  bool firefox = false;
};

// The manifest text for the current host name, indented, with a final line feed.
// Errors about the id name `id_option`, the option it was given with.
core::Result<std::string> manifest_json(Browser browser, const std::optional<std::string>& extension_id,
                                        std::string_view host_path, std::string_view id_option = "--extension-id");

std::filesystem::path manifest_path(const std::filesystem::path& manifest_dir, Browser browser,
                                    std::string_view host_name);

// Points the browser's link(s) for `host_name` at `manifest`, replacing any link
// or file of that name.
core::Result<void> set_registry_value(const NativeHostLocations& locations, Browser browser,
                                      const std::filesystem::path& manifest, std::string_view host_name);

// Writes and links the manifests of every selected browser under both host
// names; the paths written under the current name, in browser order.
core::Result<std::vector<std::filesystem::path>> register_native_hosts(const NativeHostLocations& locations,
                                                                       const BrowserSelection& selection,
                                                                       std::string_view host_path);

// Removes our manifests for `host_name` and the browser links that point into
// our manifest folder; links and files of anyone else stay. Tries everything
// and returns the first error.
core::Result<void> unregister_native_hosts(const NativeHostLocations& locations, std::string_view host_name);

// True when a browser links the current host name to our manifest and that
// manifest's "path" names an executable regular file.
bool native_host_registered(const platform::UserContext& user = platform::current_user());

// After the data folder moved from `old_data_dir` to `new_data_dir`: every link
// that points at a file under the old folder is re-made to the same relative
// path under the new one when that file exists. The number re-made.
core::Result<size_t> repoint_registrations(const NativeHostLocations& locations,
                                           const std::filesystem::path& old_data_dir,
                                           const std::filesystem::path& new_data_dir);

}  // namespace halvesta_agent::registration
