/*
 * Tests manifest building, registration, unregistering, migration, the registered check and
 * repointing against a throwaway home and data folder from TempHome. RegisterTest's helpers name
 * the folders the code is expected to use, so expectations are spelled as literal paths rather
 * than recomputed by the code under test. Manifest text is compared against manifest_json output,
 * and links against the absolute, normalized target that registration writes.
 */
#include "register/register.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "main/commands.h"
#include "core/files.h"
#include "main/tests/temp_home.h"

namespace halvesta_agent {
namespace {

namespace fs = std::filesystem;
using namespace registration;

// 32 letters, all within a to p, so it passes the Chrome id check; the refusal cases derive bad
// ids from it by dropping or replacing its first letter.
const std::string CHROME_ID = "abcdefghijklmnopabcdefghijklmnop";

// Reads a whole file, expecting it to exist.
std::string slurp(const fs::path& p) { return core::read_file(p).value(); }

// True only for a symbolic link whose stored text equals the absolute, normalized target, the form
// registration writes; a relative link to the same file would not match.
bool is_link_to(const fs::path& link, const fs::path& target) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return fs::read_symlink(link) == fs::absolute(target).lexically_normal();
}

class RegisterTest : public testing::TempHome {
 protected:
  // The default manifest folder, given the data-folder variable that TempHome sets, as the
  // locations test also checks.
  fs::path manifests() const { return data_ / "native-hosts"; }
  fs::path chrome_dir() const { return home_ / ".config/google-chrome/NativeMessagingHosts"; }
  fs::path chromium_dir() const { return home_ / ".config/chromium/NativeMessagingHosts"; }
  fs::path edge_dir() const { return home_ / ".config/microsoft-edge/NativeMessagingHosts"; }
  fs::path firefox_dir() const { return home_ / ".mozilla/native-messaging-hosts"; }
  // Locations from the fixture's environment, with the default manifest folder.
  NativeHostLocations locations() const { return native_host_locations(std::nullopt).value(); }
};

TEST(ManifestJson, ChromeAndFirefoxDocumentsByteForByte) {
  // Two-space indentation, keys in alphabetical order and a final line feed, byte for byte.
  EXPECT_EQ(manifest_json(Browser::Chrome, CHROME_ID, "/opt/halvesta/halvesta-nm-host").value(),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
            "  ],\n"
            "  \"description\": \"Halvesta local agent: forwards the Halvesta browser extension's requests to the "
            "agent on this computer\",\n"
            "  \"name\": \"com.halvesta.agent\",\n"
            "  \"path\": \"/opt/halvesta/halvesta-nm-host\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
  // With no id, the build's default add-on id is listed, and a quote in the path comes out
  // escaped.
  EXPECT_EQ(manifest_json(Browser::Firefox, std::nullopt, "/opt/a\"b").value(),
            "{\n"
            "  \"allowed_extensions\": [\n"
            "    \"" + std::string(default_firefox_addon_id()) + "\"\n"
            "  ],\n"
            "  \"description\": \"Halvesta local agent: forwards the Halvesta browser extension's requests to the "
            "agent on this computer\",\n"
            "  \"name\": \"com.halvesta.agent\",\n"
            "  \"path\": \"/opt/a\\\"b\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
}

TEST(ManifestJson, RefusesBadHostPathsAndIds) {
  const std::string BAD_ADDON = "--extension-id is not a valid Firefox add-on id: give {GUID} or name@domain";
  struct Case {
    Browser browser;
    std::optional<std::string> id;
    std::string host;
    std::string error;  // empty: accepted
  };
  // Each row either names the expected message or, with an empty one, must be accepted. "\xc2\x85"
  // is U+0085 in UTF-8, a C1 control. 70 a's, '@' and 9 b's make 80 characters, the limit, and one
  // more b exceeds it. A trailing space after an absolute path is accepted, while a leading one
  // makes the path relative.
  const Case cases[] = {
      {Browser::Chrome, CHROME_ID, "   ", "--host-path must not be empty"},
      {Browser::Chrome, CHROME_ID, "/opt/a\tb", "--host-path must not contain control characters"},
      {Browser::Chrome, CHROME_ID, "/opt/a\xc2\x85", "--host-path must not contain control characters"},
      // A relative path would register a host the browser can never start.
      {Browser::Chrome, CHROME_ID, "bin/halvesta-nm-host", "--host-path must be an absolute path"},
      {Browser::Chrome, CHROME_ID, "  /opt/host", "--host-path must be an absolute path"},
      {Browser::Chrome, std::nullopt, "/opt/host", "--extension-id is required for chrome"},
      {Browser::Edge, std::nullopt, "/opt/host", "--extension-id is required for edge"},
      {Browser::Chrome, CHROME_ID.substr(1), "/opt/host",
       "--extension-id must be 32 characters from a to p, as shown on the extensions page"},
      {Browser::Edge, "q" + CHROME_ID.substr(1), "/opt/host",
       "--extension-id must be 32 characters from a to p, as shown on the extensions page"},
      {Browser::Firefox, "{daf44bf7-a45e-4450-979c-91cf07434c3d}", "/opt/host", ""},
      {Browser::Firefox, "{DAF44BF7-A45E-4450-979C-91CF07434C3D}", "/opt/host", ""},
      {Browser::Firefox, "Add-on_1.x@example.org", "/opt/host", ""},
      {Browser::Firefox, "@addon-example", "/opt/host", ""},
      {Browser::Firefox, std::string(70, 'a') + "@" + std::string(9, 'b'), "/opt/host", ""},
      {Browser::Firefox, std::string(70, 'a') + "@" + std::string(10, 'b'), "/opt/host", BAD_ADDON},
      {Browser::Firefox, "", "/opt/host", BAD_ADDON},
      {Browser::Firefox, std::string(20, 'a'), "/opt/host", BAD_ADDON},
      {Browser::Firefox, "a b@x", "/opt/host", BAD_ADDON},
      {Browser::Firefox, "a+b@x", "/opt/host", BAD_ADDON},
      {Browser::Firefox, "a@b@x", "/opt/host", BAD_ADDON},
      {Browser::Firefox, "addon@", "/opt/host", BAD_ADDON},
      {Browser::Firefox, "{daf44bf7-a45e-4450-979c-91cf07434c3}", "/opt/host", BAD_ADDON},
      {Browser::Firefox, "{daf44bf7a45e-4450-979c-91cf07434c3d-}", "/opt/host", BAD_ADDON},
      {Browser::Firefox, "{gaf44bf7-a45e-4450-979c-91cf07434c3d}", "/opt/host", BAD_ADDON},
      {Browser::Firefox, "daf44bf7-a45e-4450-979c-91cf07434c3d", "/opt/host", BAD_ADDON},
      {Browser::Chrome, CHROME_ID, "/opt/host ", ""},
  };
  // No option name is passed, so messages use the default "--extension-id".
  for (const auto& c : cases) {
    const auto got = manifest_json(c.browser, c.id, c.host);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.host << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.host;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// One Chrome id plus the Firefox flag: Chrome's manifest is linked from both the google-chrome and
// chromium folders, Firefox's from its own, and Edge gets nothing.
TEST_F(RegisterTest, ChromeAndFirefoxWriteManifestsAndLinkEveryBrowserFolder) {
  BrowserSelection selection;
  selection.chrome_extension_id = CHROME_ID;
  selection.firefox = true;
  const auto written = register_native_hosts(locations(), selection, "/opt/halvesta/halvesta-nm-host").value();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], manifests() / "chrome/com.halvesta.agent.json");
  EXPECT_EQ(written[1], manifests() / "firefox/com.halvesta.agent.json");

  const std::string chrome = manifest_json(Browser::Chrome, CHROME_ID, "/opt/halvesta/halvesta-nm-host").value();
  EXPECT_EQ(slurp(written[0]), chrome);
  std::string old_chrome = chrome;
  // 18 is the length of HOST_NAME; its first occurrence is the name value, since the description
  // does not contain it.
  old_chrome.replace(old_chrome.find("com.halvesta.agent"), 18, "com.orvik.agent");
  EXPECT_EQ(slurp(manifests() / "chrome/com.orvik.agent.json"), old_chrome);
  EXPECT_EQ(slurp(written[1]), manifest_json(Browser::Firefox, std::nullopt, "/opt/halvesta/halvesta-nm-host").value());

  for (std::string_view host : HOST_NAMES) {
    const std::string file = std::string(host) + ".json";
    EXPECT_TRUE(is_link_to(chrome_dir() / file, manifests() / "chrome" / file)) << file;
    EXPECT_TRUE(is_link_to(chromium_dir() / file, manifests() / "chrome" / file)) << file;
    EXPECT_TRUE(is_link_to(firefox_dir() / file, manifests() / "firefox" / file)) << file;
    EXPECT_FALSE(fs::exists(edge_dir() / file));
  }
}

// The Chrome id is valid and comes first, yet the bad Firefox id stops everything before any
// folder is created.
TEST_F(RegisterTest, NothingIsWrittenWhenAnyManifestIsRefused) {
  BrowserSelection selection;
  selection.chrome_extension_id = CHROME_ID;
  selection.firefox = true;
  selection.firefox_extension_id = "bad id";
  const auto refused = register_native_hosts(locations(), selection, "/opt/host");
  ASSERT_FALSE(refused.ok());
  // The error names the option the id came with.
  EXPECT_EQ(refused.error().message(),
            "--firefox-extension-id is not a valid Firefox add-on id: give {GUID} or name@domain");
  EXPECT_FALSE(fs::exists(manifests()));
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  // An empty selection is refused outright.
  EXPECT_EQ(register_native_hosts(locations(), BrowserSelection{}, "/opt/host").error().message(),
            "no browser selected: give an extension id or --firefox");
}

TEST_F(RegisterTest, UnregisterRemovesOurLinksAndManifestsOnly) {
  BrowserSelection selection;
  selection.chrome_extension_id = CHROME_ID;
  selection.edge_extension_id = CHROME_ID;
  selection.firefox = true;
  ASSERT_TRUE(register_native_hosts(locations(), selection, "/opt/host").ok());
  // Someone else's: a file in Edge's folder and a link to elsewhere in Firefox's.
  fs::remove(edge_dir() / "com.orvik.agent.json");
  std::ofstream(edge_dir() / "com.orvik.agent.json") << "{}";
  // The current-name link in Firefox's folder now points outside the manifest folder.
  fs::remove(firefox_dir() / "com.halvesta.agent.json");
  fs::create_symlink(home_ / "elsewhere.json", firefox_dir() / "com.halvesta.agent.json");
  // An unrelated host in Chrome's folder.
  std::ofstream(chrome_dir() / "org.other.host.json") << "{}";

  ASSERT_TRUE(run_unregister_native_hosts({}).ok());
  // All three foreign entries survive.
  EXPECT_TRUE(fs::exists(edge_dir() / "com.orvik.agent.json"));
  EXPECT_TRUE(fs::is_symlink(firefox_dir() / "com.halvesta.agent.json"));
  EXPECT_TRUE(fs::exists(chrome_dir() / "org.other.host.json"));
  // No remaining entry in any browser folder may point into the manifest folder; non-links map to
  // an empty path.
  for (const auto& dir : {chrome_dir(), chromium_dir(), edge_dir(), firefox_dir()})
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto target = fs::is_symlink(entry.path()) ? fs::read_symlink(entry.path()) : fs::path();
      EXPECT_FALSE(is_within(target, manifests())) << entry.path();
    }
  // Only folders are left under the manifest folder, so the manifests of both host names are gone.
  for (const auto& entry : fs::recursive_directory_iterator(manifests()))
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  // With nothing left, unregistering again still succeeds.
  EXPECT_TRUE(run_unregister_native_hosts({}).ok());
}

// Earlier-name manifests exist without any current registration, and migration is expected to
// carry them over to a new host path.
TEST_F(RegisterTest, MigrateCarriesEarlierRegistrationsOver) {
  const auto write = [&](const std::string& browser, const std::string& text) {
    fs::create_directories(manifests() / browser);
    std::ofstream(manifests() / browser / "com.orvik.agent.json") << text;
  };
  // The Chrome origin ends without "/" while Edge's has it; the Firefox manifest lists the earlier
  // default add-on id.
  write("chrome", R"({"allowed_origins":["chrome-extension://)" + CHROME_ID + R"("],"name":"com.orvik.agent"})");
  write("edge", R"({"allowed_origins":["chrome-extension://)" + CHROME_ID + R"(/"],"name":"com.orvik.agent"})");
  write("firefox",
        R"({"allowed_extensions":[")" + std::string(old_default_firefox_addon_id()) + R"("],"name":"com.orvik.agent"})");

  ASSERT_TRUE(run_migrate_native_hosts({"/opt/new/halvesta-nm-host", std::nullopt}).ok());
  // Chrome's origin lacks its final "/": skipped; the others carried over.
  EXPECT_FALSE(fs::exists(manifests() / "chrome/com.halvesta.agent.json"));
  EXPECT_EQ(slurp(manifests() / "edge/com.halvesta.agent.json"),
            manifest_json(Browser::Edge, CHROME_ID, "/opt/new/halvesta-nm-host").value());
  // The earlier default add-on id comes out as the current default, matching a manifest built with
  // no id.
  EXPECT_EQ(slurp(manifests() / "firefox/com.halvesta.agent.json"),
            manifest_json(Browser::Firefox, std::nullopt, "/opt/new/halvesta-nm-host").value());
  EXPECT_TRUE(is_link_to(edge_dir() / "com.halvesta.agent.json", manifests() / "edge/com.halvesta.agent.json"));
  // The earlier-name manifest is rewritten to the new host path as well.
  EXPECT_NE(slurp(manifests() / "edge/com.orvik.agent.json").find("/opt/new/halvesta-nm-host"), std::string::npos);

  // A browser that already has the current registration is left alone.
  std::ofstream(manifests() / "edge/com.halvesta.agent.json") << "mine";
  ASSERT_TRUE(run_migrate_native_hosts({"/opt/other", std::nullopt}).ok());
  EXPECT_EQ(slurp(manifests() / "edge/com.halvesta.agent.json"), "mine");
}

TEST_F(RegisterTest, LocationsNeedAHome) {
  // Without HOME the call fails whether or not a manifest folder is given.
  testing::ScopedEnv no_home("HOME", std::nullopt);
  for (const auto& dir : {std::optional<fs::path>(), std::optional<fs::path>("/tmp/x")})
    EXPECT_EQ(native_host_locations(dir).error().message(), "no home directory");
  testing::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  testing::ScopedEnv home("HOME", "/h");
  const auto l = native_host_locations(std::nullopt).value();
  EXPECT_EQ(l.config_dir, "/cfg");
  EXPECT_EQ(l.manifest_dir, data_ / "native-hosts");
  // Firefox's folder comes from HOME, not from the config folder.
  EXPECT_EQ(browser_manifest_dirs(l, Browser::Firefox).front(), "/h/.mozilla/native-messaging-hosts");
}

TEST_F(RegisterTest, RegisteredNeedsOurLinkAndAnExecutableHost) {
  EXPECT_FALSE(native_host_registered());
  const fs::path host = scratch_.path() / "halvesta-nm-host";
  std::ofstream(host) << "#!/bin/sh\n";
  BrowserSelection selection;
  selection.edge_extension_id = CHROME_ID;
  ASSERT_TRUE(register_native_hosts(locations(), selection, host.string()).ok());
  EXPECT_FALSE(native_host_registered());  // not executable yet
  fs::permissions(host, fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_TRUE(native_host_registered());
  fs::remove(edge_dir() / "com.halvesta.agent.json");
  // A link straight to the host, rather than to our manifest, does not count.
  fs::create_symlink(host, edge_dir() / "com.halvesta.agent.json");
  EXPECT_FALSE(native_host_registered());
}

TEST_F(RegisterTest, RepointFollowsTheMovedFolder) {
  const fs::path old_dir = scratch_.path() / "Orvik";
  BrowserSelection selection;
  selection.firefox = true;
  // Registers Firefox under both names, with manifests inside the folder that is about to be
  // renamed.
  const auto old_locations = native_host_locations(old_dir / "native-hosts").value();
  ASSERT_TRUE(register_native_hosts(old_locations, selection, "/opt/host").ok());
  // data_ does not exist yet, since TempHome creates only home, and now takes the old folder's
  // place.
  fs::rename(old_dir, data_);
  // A link elsewhere stays as it is.
  fs::create_directories(chrome_dir());
  fs::create_symlink("/elsewhere/com.orvik.agent.json", chrome_dir() / "com.orvik.agent.json");

  // Two links are re-made, Firefox's current-name and earlier-name ones; the foreign Chrome link
  // is not under the old folder.
  EXPECT_EQ(repoint_registrations(locations(), old_dir, data_).value(), 2u);
  EXPECT_TRUE(is_link_to(firefox_dir() / "com.halvesta.agent.json", data_ / "native-hosts/firefox/com.halvesta.agent.json"));
  EXPECT_TRUE(is_link_to(firefox_dir() / "com.orvik.agent.json", data_ / "native-hosts/firefox/com.orvik.agent.json"));
  EXPECT_EQ(fs::read_symlink(chrome_dir() / "com.orvik.agent.json"), "/elsewhere/com.orvik.agent.json");
  // A second run finds no links under the old folder any more.
  EXPECT_EQ(repoint_registrations(locations(), old_dir, data_).value(), 0u);
}

}  // namespace
}  // namespace halvesta_agent
