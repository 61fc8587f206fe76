/*
 * Tests the bundle download step against a fake TLS console. A signed bundle is installed and
 * swapped in while held models keep their version, and a recent failure of the same version holds
 * retries off. Failures are logged once and recorded in a marker setting, a byte cap stops
 * oversized files, and a failed swap restores or removes the "current" entry. Each test starts
 * from a fresh state with test keys and an empty log.
 */
#include "api/console/bundle_sync.h"

#include <gtest/gtest.h>

#include "src/api/state/tests/state_fixture.h"
#include "store/settings.h"
#include "report/testing/http_client_for_tests.h"
#include "tests/peers/http_host.h"
#include "update/tests/bundle_fixture.h"

namespace {

using namespace api;
using namespace api::state::testing;
namespace ut = update::testing;

// Log lines of "api::console", registered once per test program.
std::shared_ptr<CollectingSink> console_log() {
  // The static lambda runs once per program, since spdlog refuses to register a second logger
  // under the same name; each test clears the sink instead.
  static const std::shared_ptr<CollectingSink> sink = [] {
    auto s = std::make_shared<CollectingSink>();
    auto logger = std::make_shared<spdlog::logger>("api::console", s);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return s;
  }();
  return sink;
}

class BundleSync : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    console_log()->clear();
    auto c = report::new_console_with(
        report::Enrolment{"https://127.0.0.1:" + std::to_string(console.port()), "dev1", "key1", ""},
        report::default_http_client_for_tests(10, console.ca_file().string()));
    ASSERT_TRUE(c.ok());
    client = std::move(*c);
    // These are the test keys the fixture's signed bundles are checked against.
    settings.keys = ut::keys();
  }

  // The console assigns `version` and serves its files.
  void assign(const std::string& version, const ut::Files& files) {
    // The index route lists each file's SHA-256 hex, and each file is served from the host's
    // stored copy under files/<version>/<name>.
    nlohmann::json routes;
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [name, bytes] : files) {
      map[name] = core::sha256_hex(bytes);
      console.file("files/" + version + "/" + name, bytes);
      routes["GET /api/v1/agents/dev1/bundle/" + version + "/" + name] = {{"body_file", "files/" + version + "/" + name}};
    }
    routes["GET /api/v1/agents/dev1/bundle"] = {{"body", nlohmann::json{{"bundle_version", version}, {"files", map}}.dump()}};
    console.routes(routes);
  }

  core::Result<void> sync(const std::string& target) { return console::sync_bundle(target, st(), client, settings); }
  std::optional<std::string> marker() {
    auto m = store::get_setting(*st().store, console::UPDATE_FAILED_SETTING);
    // A store failure reads as "<store error>", so it never equals an expected marker.
    return m ? *m : std::optional<std::string>("<store error>");
  }
  std::filesystem::path bundles() const { return update::bundles_dir(data_dir()); }

  peers::HttpHost console{/*tls=*/true};
  report::ConsoleClient client;
  console::BundleSyncSettings settings;
};

TEST_F(BundleSync, InstallsAndSwapsTheModelWhileScansKeepTheirs) {
  FakeModelOptions running;
  running.bundle_version = "1.0";
  use_model(running);
  auto held = state::current_model(st());  // as a scan in flight holds it
  assign("2.0", ut::signed_bundle("2.0"));
  // A marker left by a failure of another version must be cleared by a successful install.
  ASSERT_TRUE(store::set_setting(*st().store, console::UPDATE_FAILED_SETTING, "1.9 1").ok());

  ASSERT_TRUE(sync("2.0").ok());
  EXPECT_EQ(state::bundle_version(st()), "2.0");
  EXPECT_EQ(held->bundle_version(), "1.0");
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_EQ(update::current_bundle_dir(data_dir()), bundles() / "2.0");
  // A successful install writes no log line.
  EXPECT_TRUE(console_log()->lines().empty());

  // The loaded version is the target: no request at all.
  console.clear_requests();
  ASSERT_TRUE(sync("2.0").ok());
  EXPECT_TRUE(console.requests().empty());
}

TEST_F(BundleSync, RecentFailureOfTheSameVersionWaits) {
  assign("2.0", ut::signed_bundle("2.0"));
  // Markers read "<version> <unix seconds>". A 2.0 failure one hour old, or stamped in the future,
  // holds the attempt off. One six hours old, a marker for another version, or an unreadable time
  // lets it run, and the attempt fails and restamps the marker with T0.
  const struct {
    std::string marker;
    bool attempt;
  } cases[] = {
      {"2.0 " + std::to_string(T0 - 3600), false},
      {"2.0 " + std::to_string(T0 + 100), false},  // in the future: recent
      {"2.0 " + std::to_string(T0 - 21600), true},
      {"1.0 " + std::to_string(T0), true},
      {"2.0 soon", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    ASSERT_TRUE(store::set_setting(*st().store, console::UPDATE_FAILED_SETTING, c.marker).ok());
    poison(st().model);  // every attempt fails at the swap, so each one is visible
    console.clear_requests();
    ASSERT_TRUE(sync("2.0").ok());
    EXPECT_EQ(!console.requests().empty(), c.attempt);
    // A skipped attempt leaves the marker exactly as it was.
    EXPECT_EQ(marker(), c.attempt ? "2.0 " + std::to_string(T0) : c.marker);
  }
}

TEST_F(BundleSync, NothingAssignedOrAnotherVersion) {
  // A 204 answer means nothing is assigned: nothing is installed and no marker is written.
  console.routes({{"GET /api/v1/agents/dev1/bundle", {{"status", 204}}}});
  ASSERT_TRUE(sync("2.0").ok());
  assign("2.1", ut::signed_bundle("2.1"));
  // The console offers 2.1 while the target is 2.0, so nothing is installed and only the index is
  // fetched; the two requests counted below are the two index requests.
  ASSERT_TRUE(sync("2.0").ok());
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(bundles() / "current"));
  EXPECT_EQ(console.requests().size(), 2u);
}

TEST_F(BundleSync, FailuresAreLoggedAndRecorded) {
  const std::string prefix = "warning: bundle 2.0 not installed: ";
  struct Case {
    std::string name;
    nlohmann::json routes;
    std::string want;
  };
  // The three cases fail in different ways: a 401 on the index, an index without files, and an
  // index whose files have no routes, so the first file download is refused. Each failure gives
  // exactly one warning and a marker stamped at T0.
  const Case cases[] = {
      {"unauthorized", {{"GET /api/v1/agents/dev1/bundle", {{"status", 401}}}},
       "the console does not accept this device (unknown, revoked or wrong key)"},
      {"unreadable", {{"GET /api/v1/agents/dev1/bundle", {{"body", R"({"bundle_version":"2.0"})"}}}},
       "the console could not be reached: unexpected answer: missing field `files`"},
      {"file refused",
       {{"GET /api/v1/agents/dev1/bundle",
         {{"body", nlohmann::json{{"bundle_version", "2.0"},
                                  {"files", {{"manifest.json", std::string(64, 'a')}, {"manifest.sig", std::string(64, 'b')}}}}
                       .dump()}}}},
       "download failed: the console refused the request: manifest.json of 2.0 (bundle_file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console_log()->clear();
    // The marker is deleted first, so the previous case's fresh 2.0 failure does not hold this
    // attempt off.
    ASSERT_TRUE(store::delete_setting(*st().store, console::UPDATE_FAILED_SETTING).ok());
    console.routes(c.routes);
    ASSERT_TRUE(sync("2.0").ok());
    const auto lines = console_log()->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(prefix + c.want)) << lines[0];
    EXPECT_EQ(marker(), "2.0 " + std::to_string(T0));
  }
}

TEST_F(BundleSync, ByteCapRefusesAnOversizedFile) {
  auto files = ut::signed_bundle("2.0");
  assign("2.0", files);
  // The cap is one byte under calibration.json's size, so at least that file goes over it.
  settings.max_file_bytes = files.at("calibration.json").size() - 1;
  ASSERT_TRUE(sync("2.0").ok());
  const auto lines = console_log()->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning: bundle 2.0 not installed: download failed: the console sent more than " +
                          std::to_string(settings.max_file_bytes) + " bytes");
}

// The model slot cannot take the new bundle: "current" goes back to what it
// named, and the agent keeps scanning with the model it had.
TEST_F(BundleSync, FailedSwapRestoresCurrent) {
  assign("1.0", ut::signed_bundle("1.0"));
  ASSERT_TRUE(sync("1.0").ok());
  ASSERT_EQ(state::bundle_version(st()), "1.0");
  auto before = state::current_model(st());

  assign("2.0", ut::signed_bundle("2.0"));
  // Poisoning the model slot makes the swap fail after 2.0 has been downloaded.
  poison(st().model);
  ASSERT_TRUE(sync("2.0").ok());
  EXPECT_EQ(update::current_bundle_dir(data_dir()), bundles() / "1.0");
  EXPECT_EQ(marker(), "2.0 " + std::to_string(T0));
  const auto lines = console_log()->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning: bundle 2.0 not installed: model lock");
  EXPECT_EQ(before->bundle_version(), "1.0");
}

TEST_F(BundleSync, FailedSwapWithNoEarlierBundleDeletesCurrent) {
  assign("2.0", ut::signed_bundle("2.0"));
  poison(st().model);
  ASSERT_TRUE(sync("2.0").ok());
  EXPECT_FALSE(std::filesystem::exists(bundles() / "current"));
  // The downloaded 2.0 directory stays; only "current" is removed.
  EXPECT_TRUE(std::filesystem::is_directory(bundles() / "2.0"));
}

}  // namespace
