/*
 * Builds native-messaging manifests for Chrome, Edge and Firefox, writes them into the agent's
 * manifest folder, and links each browser's host folder to them by absolute symbolic link.
 * native_host_locations supplies the home, config and manifest folders that the registering calls
 * take. Registration validates every manifest before writing any, then writes and links each one
 * under both the current and the earlier host name. Unregistering removes only links that point
 * into our manifest folder. native_host_registered checks the link, the manifest and the host
 * executable together, and repoint_registrations re-aims links after the data folder moves.
 */
#include "register/register.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/os_text.h"
#include "core/text.h"
#include "main/file_steps.h"
#include "paths/data_dir.h"

#ifndef HALVESTA_FIREFOX_ADDON_ID
// Listed as the Firefox manifest's only allowed add-on when no id is given; a build may define its
// own.
#define HALVESTA_FIREFOX_ADDON_ID "webmail@halvesta.example"
#endif
#ifndef HALVESTA_OLD_FIREFOX_ADDON_ID
#define HALVESTA_OLD_FIREFOX_ADDON_ID "webmail@orvik.example"
#endif

namespace halvesta_agent::registration {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view DESCRIPTION =
    "Halvesta local agent: forwards the Halvesta browser extension's requests to the agent on this computer";

// Covers C0 controls, DEL and the C1 range, compared as decoded code points so that a two-byte C1
// character in UTF-8 is caught too.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool has_control_character(std::string_view text) {
  for (char32_t c : core::text::decode_utf8(text))
    if (is_control(c)) return true;
  return false;
}

// Exactly 32 characters, each from lowercase a to p; uppercase or any other letter fails.
bool is_chrome_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (c < 'a' || c > 'p') return false;
  return true;
}

// Firefox's two forms of add-on id, at most 80 characters: a GUID in braces
// ({8-4-4-4-12} hexadecimal digits, either case), or name@domain where the
// name (possibly empty) and the domain (not empty) hold letters, digits, "-",
// "." and "_".
bool is_addon_id(std::string_view id) {
  constexpr size_t MAX_ADDON_ID = 80;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  constexpr std::string_view GUID_SHAPE = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  // A leading brace selects the GUID form: the id must match GUID_SHAPE position by position, 38
  // characters with a hex digit wherever the shape has x.
  if (!id.empty() && id.front() == '{') {
    if (id.size() != GUID_SHAPE.size()) return false;
    for (size_t i = 0; i < id.size(); ++i)
      if (GUID_SHAPE[i] == 'x' ? !hex(id[i]) : id[i] != GUID_SHAPE[i]) return false;
    return true;
  }
  const auto at = id.find('@');
  // find returns the first '@', which must not be last; any later '@' then fails the character
  // loop. Example: 70 letters, '@' and 9 letters make 80 characters and pass, while one more
  // letter fails. An empty name, as in "@addon-example", passes.
  if (at == std::string_view::npos || at + 1 == id.size() || id.size() > MAX_ADDON_ID) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || (c == '@' && i == at);
    if (!ok) return false;
  }
  return true;
}

// Used only to tell a blank host path apart; the untrimmed path is what gets checked for
// absoluteness and written, so "  /opt/host" is refused while "/opt/host " is kept.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

core::Error invalid(std::string message) { return core::Error(core::ErrorKind::InvalidInput, std::move(message)); }

std::string pretty(const core::json::Value& doc) { return core::json::write(doc, core::json::Pretty::Yes) + "\n"; }

fs::path link_path(const fs::path& browser_dir, std::string_view host_name) {
  return browser_dir / (std::string(host_name) + ".json");
}

// Where a symbolic link points, made absolute against its own folder; none for
// anything that is not a link.
std::optional<fs::path> link_target(const fs::path& link) {
  // lstat looks at the entry itself, so a dangling link still yields its target while a regular
  // file of the same name yields none.
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  // A relative target such as ../m.json in /a/b becomes /a/m.json, comparable with the absolute
  // paths this file writes.
  if (target.is_relative()) target = link.parent_path() / target;
  return target.lexically_normal();
}

core::Result<void> write_manifest(const fs::path& file, std::string_view text) {
  // Creates the manifest's folder first so that a fresh data folder works; write_file_in_place
  // gives the file MANIFEST_MODE.
  HALVESTA_TRY(make_dirs(file.parent_path(), 0700), "create " + core::display_path(file.parent_path()));
  HALVESTA_TRY(core::write_file_in_place(file, text, MANIFEST_MODE), "write " + core::display_path(file));
  return core::ok();
}

core::Result<void> remove_manifest(const fs::path& file) {
  // A manifest that is already gone counts as removed, so unregistering twice still succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return core::system_error(errno).context("remove " + core::display_path(file));
  return core::ok();
}

}  // namespace

std::string_view default_firefox_addon_id() { return HALVESTA_FIREFOX_ADDON_ID; }
std::string_view old_default_firefox_addon_id() { return HALVESTA_OLD_FIREFOX_ADDON_ID; }

std::string_view browser_name(Browser browser) {
  switch (browser) {
    case Browser::Chrome: return "chrome";
    case Browser::Edge: return "edge";
    case Browser::Firefox: return "firefox";
  }
  return "chrome";
}

core::Result<NativeHostLocations> native_host_locations(const std::optional<fs::path>& manifest_dir,
                                                         const platform::UserContext& user) {
  // Read through the user context rather than the process; an empty HOME is treated like an unset
  // one.
  const auto home = user.env("HOME");
  if (!home || home->empty()) return core::Error(core::ErrorKind::NotFound, "no home directory");
  NativeHostLocations out;
  out.home = *home;
  const auto config = user.env("XDG_CONFIG_HOME");
  // A relative or unset XDG_CONFIG_HOME falls back to <home>/.config; for example, "cfg" with HOME
  // /h gives /h/.config.
  out.config_dir = config && fs::path(*config).is_absolute() ? fs::path(*config) : out.home / ".config";
  if (manifest_dir) {
    out.manifest_dir = *manifest_dir;
  } else {
    // An error finding the data folder is returned as is.
    auto data = HALVESTA_TRY(paths::data_dir(user));
    out.manifest_dir = data / "native-hosts";
  }
  return out;
}

std::vector<fs::path> browser_manifest_dirs(const NativeHostLocations& locations, Browser browser) {
  switch (browser) {
    case Browser::Chrome:
      return {locations.config_dir / "google-chrome" / "NativeMessagingHosts",
              locations.config_dir / "chromium" / "NativeMessagingHosts"};
    case Browser::Edge: return {locations.config_dir / "microsoft-edge" / "NativeMessagingHosts"};
    case Browser::Firefox: return {locations.home / ".mozilla" / "native-messaging-hosts"};
  }
  return {};
}

core::Result<std::string> manifest_json(Browser browser, const std::optional<std::string>& extension_id,
                                        std::string_view host_path, std::string_view id_option) {
  const std::string option(id_option);
  if (trim(host_path).empty()) return invalid("--host-path must not be empty");
  if (has_control_character(host_path)) return invalid("--host-path must not contain control characters");
  // Browsers on this system resolve a relative "path" against nothing useful:
  // the registration would look fine and never start the host.
  if (!fs::path(host_path).is_absolute()) return invalid("--host-path must be an absolute path");
  core::json::Value doc = core::json::Value::object();
  if (browser == Browser::Firefox) {
    // A given id must pass is_addon_id; without one, the build's default add-on id is listed.
    if (extension_id && !is_addon_id(*extension_id))
      return invalid(option + " is not a valid Firefox add-on id: give {GUID} or name@domain");
    doc["allowed_extensions"] = core::json::Value::array(
        {extension_id ? *extension_id : std::string(default_firefox_addon_id())});
  } else {
    // Chrome and Edge have no default id, so one is required.
    if (!extension_id) return invalid(option + " is required for " + std::string(browser_name(browser)));
    if (!is_chrome_id(*extension_id))
      return invalid(option + " must be 32 characters from a to p, as shown on the extensions page");
    doc["allowed_origins"] = core::json::Value::array({"chrome-extension://" + *extension_id + "/"});
  }
  doc["description"] = DESCRIPTION;
  doc["name"] = HOST_NAME;
  doc["path"] = host_path;
  doc["type"] = "stdio";
  return pretty(doc);
}

fs::path manifest_path(const fs::path& manifest_dir, Browser browser, std::string_view host_name) {
  return manifest_dir / browser_name(browser) / (std::string(host_name) + ".json");
}

core::Result<void> set_registry_value(const NativeHostLocations& locations, Browser browser, const fs::path& manifest,
                                      std::string_view host_name) {
  // The link holds an absolute, normalized path, so a relative manifest folder is resolved against
  // the current directory here and the link works from the browser's folder.
  const fs::path target = fs::absolute(manifest).lexically_normal();
  for (const auto& dir : browser_manifest_dirs(locations, browser)) {
    HALVESTA_TRY(make_dirs(dir, 0755), "create " + core::display_path(dir));
    const fs::path link = link_path(dir, host_name);
    // Chrome gets the same link in both of its folders, so one manifest serves both.
    HALVESTA_TRY(replace_symlink(target, link), "link " + core::display_path(link));
  }
  return core::ok();
}

core::Result<std::vector<fs::path>> register_native_hosts(const NativeHostLocations& locations,
                                                          const BrowserSelection& selection,
                                                          std::string_view host_path) {
  struct Target {
    Browser browser;
    std::optional<std::string> id;
    std::string_view option;
    std::string text;
  };
  std::vector<Target> targets;
  // Targets are collected in Chrome, Edge, Firefox order, which is also the order of the returned
  // paths; Firefox is chosen by its flag, since its id is optional.
  if (selection.chrome_extension_id)
    targets.push_back({Browser::Chrome, selection.chrome_extension_id, "--chrome-extension-id", {}});
  if (selection.edge_extension_id)
    targets.push_back({Browser::Edge, selection.edge_extension_id, "--edge-extension-id", {}});
  if (selection.firefox)
    targets.push_back({Browser::Firefox, selection.firefox_extension_id, "--firefox-extension-id", {}});
  if (targets.empty()) return invalid("no browser selected: give an extension id or --firefox");
  // Every manifest is built before the first is written: a bad id writes nothing.
  for (auto& t : targets) {
    t.text = HALVESTA_TRY(manifest_json(t.browser, t.id, host_path, t.option));
  }
  std::vector<fs::path> written;
  // A failure here returns at once, leaving the browsers handled before it registered.
  for (const auto& t : targets) {
    const fs::path current = manifest_path(locations.manifest_dir, t.browser, HOST_NAME);
    HALVESTA_TRY(write_manifest(current, t.text));
    HALVESTA_TRY(set_registry_value(locations, t.browser, current, HOST_NAME));

    // The earlier host name gets the same manifest with only "name" changed, so both names lead to
    // the same host path.
    auto old_doc = core::json::Value::parse(t.text);
    old_doc["name"] = OLD_HOST_NAME;
    const fs::path old = manifest_path(locations.manifest_dir, t.browser, OLD_HOST_NAME);
    HALVESTA_TRY(write_manifest(old, pretty(old_doc)));
    HALVESTA_TRY(set_registry_value(locations, t.browser, old, OLD_HOST_NAME));
    written.push_back(current);
  }
  return written;
}

core::Result<void> unregister_native_hosts(const NativeHostLocations& locations, std::string_view host_name) {
  std::optional<core::Error> first;
  // Made absolute and normalized to match the form that link_target returns.
  const fs::path ours = fs::absolute(locations.manifest_dir).lexically_normal();
  for (Browser browser : ALL_BROWSERS) {
    // Every step keeps going after an error and only the first error is kept, so one failure does
    // not stop the other removals.
    if (auto r = remove_manifest(manifest_path(locations.manifest_dir, browser, host_name)); !r && !first)
      first = std::move(r).error();
    for (const auto& dir : browser_manifest_dirs(locations, browser)) {
      const fs::path link = link_path(dir, host_name);
      const auto target = link_target(link);
      // Someone else's link or file of the same name is not ours to remove.
      if (!target || !is_within(*target, ours)) continue;
      // A link that vanished in the meantime is not an error.
      if (::unlink(link.c_str()) != 0 && errno != ENOENT && !first)
        first = core::system_error(errno).context("unlink " + core::display_path(link));
    }
  }
  if (first) return std::move(*first);
  return core::ok();
}

bool native_host_registered(const platform::UserContext& user) {
  // nullopt selects the default manifest folder in the data folder; no home means not registered.
  const auto locations = native_host_locations(std::nullopt, user);
  if (!locations) return false;
  for (Browser browser : ALL_BROWSERS) {
    const fs::path manifest = manifest_path(locations->manifest_dir, browser, HOST_NAME);
    std::error_code ec;
    // canonical fails when the manifest is missing, which skips this browser.
    const fs::path canonical_manifest = fs::canonical(manifest, ec);
    if (ec) continue;
    auto text = core::read_file(manifest);
    if (!text) continue;
    auto doc = core::json::parse(*text);
    if (!doc || !doc->is_object()) continue;
    const auto path = doc->find("path");
    if (path == doc->end() || !path->is_string()) continue;
    const std::string host = path->get<std::string>();
    struct stat st {};
    // stat follows links, so the host must resolve to a regular file that this process may
    // execute.
    if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(host.c_str(), X_OK) != 0) continue;
    for (const auto& dir : browser_manifest_dirs(*locations, browser)) {
      const fs::path link = link_path(dir, HOST_NAME);
      // Requires a real link, so a copied manifest of the same name does not count; canonical
      // paths are then compared so that link chains and relative parts still match.
      if (!link_target(link)) continue;
      const fs::path resolved = fs::canonical(link, ec);
      if (!ec && resolved == canonical_manifest) return true;
    }
  }
  return false;
}

core::Result<size_t> repoint_registrations(const NativeHostLocations& locations, const fs::path& old_data_dir,
                                           const fs::path& new_data_dir) {
  size_t count = 0;
  const fs::path old_abs = fs::absolute(old_data_dir).lexically_normal();
  for (std::string_view host : HOST_NAMES) {
    for (Browser browser : ALL_BROWSERS) {
      for (const auto& dir : browser_manifest_dirs(locations, browser)) {
        const fs::path link = link_path(dir, host);
        const auto target = link_target(link);
        // Links that do not point under the old folder, including foreign ones, are left alone.
        if (!target || !is_within(*target, old_abs)) continue;
        // Example: a target /old/native-hosts/firefox/h.json with old folder /old and new folder
        // /new gives /new/native-hosts/firefox/h.json.
        const fs::path moved = new_data_dir / target->lexically_relative(old_abs);
        struct stat st {};
        // If the moved file is not there as a regular file, the link is left as it was.
        if (::stat(moved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        HALVESTA_TRY(replace_symlink(fs::absolute(moved).lexically_normal(), link), "link " + core::display_path(link));
        // Counted per link, so one Chrome manifest linked from both Chrome folders counts twice.
        ++count;
      }
    }
  }
  return count;
}

}  // namespace halvesta_agent::registration
