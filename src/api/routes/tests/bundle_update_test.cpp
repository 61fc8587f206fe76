// A console assigns a newer bundle to a running agent: one sync round fetches,
// verifies, warms up and activates it, and the API reports the new version at
// once, while a scan that started before keeps the model it began with.
#include <gtest/gtest.h>

#include "api/console/bundle_sync.h"
#include "api/console/console_settings.h"
#include "api/console/sync_round.h"
#include "src/api/routes/tests/routes_fixture.h"
#include "report/testing/http_client_for_tests.h"
#include "tests/peers/http_host.h"
#include "store/settings.h"
#include "update/bundles.h"
#include "update/tests/bundle_fixture.h"

namespace api::routes::testing {
namespace {

namespace ut = update::testing;

class BundleUpdateOverApi : public RoutesTest {};

TEST_F(BundleUpdateOverApi, HealthShowsTheNewBundleWithoutRestart) {
  FakeModelOptions running;
  running.bundle_version = "1.0";
  // The fake model reports bundle 1.0, so health starts from a known version.
  use_model(running);
  EXPECT_NE(get("/v1/health", {"Host: " + local_host()}).body.find(R"("bundle_version":"1.0")"), std::string::npos);
  // This is the model a scan would hold if it began before the update; at the end it must still
  // report 1.0.
  const auto in_flight = state::current_model(st());

  peers::HttpHost console(/*tls=*/true);
  nlohmann::json routes;
  nlohmann::json hashes = nlohmann::json::object();
  // Each file of a signed 2.0 bundle is served by the fake console under its bundle path. Its
  // SHA-256 goes into the manifest that the bundle route lists.
  for (const auto& [name, bytes] : ut::signed_bundle("2.0")) {
    hashes[name] = core::sha256_hex(bytes);
    console.file("files/" + name, bytes);
    routes["GET /api/v1/agents/dev1/bundle/2.0/" + name] = {{"body_file", "files/" + name}};
  }
  routes["GET /api/v1/agents/dev1/bundle"] = {{"body", nlohmann::json{{"bundle_version", "2.0"}, {"files", hashes}}.dump()}};
  // The heartbeat names etag e1, the same value stored in the settings below, and bundle version
  // 2.0.
  routes["POST /api/v1/agents/dev1/heartbeat"] = {{"body", R"({"policy_etag":"e1","bundle_version":"2.0"})"}};
  routes["POST /api/v1/agents/dev1/events"] = {{"body", "{}"}};
  console.routes(routes);
  auto client = report::new_console_with(
      report::Enrolment{"https://127.0.0.1:" + std::to_string(console.port()), "dev1", "key1", ""},
      report::default_http_client_for_tests(10, console.ca_file().string()));
  ASSERT_TRUE(client.ok());

  console::RoundHooks hooks;
  // The hook runs the real bundle sync, but verifies with the test keys, which match the keys that
  // signed the test bundle.
  hooks.sync_bundle = [](std::string_view target, state::AppState& s, const report::ConsoleClient& c) {
    console::BundleSyncSettings settings;
    settings.keys = ut::keys();
    return console::sync_bundle(std::string(target), s, c, settings);
  };
  ASSERT_TRUE(store::set_setting(*st().store, console::POLICY_ETAG_SETTING, "e1").ok());
  // A single round must fetch, verify and activate 2.0; on failure the test prints the round's
  // error message.
  auto round = console::sync_round(st(), *client, console::DeviceInfo{"host-1", "linux"}, hooks);
  ASSERT_TRUE(round.ok()) << round.error().message();

  const Answer health = get("/v1/health", {"Host: " + local_host()});
  EXPECT_EQ(health.status, 200);
  // Health shows the new version straight after the round, with no restart of the router.
  EXPECT_NE(health.body.find(R"("bundle_version":"2.0")"), std::string::npos) << health.body;
  // The current bundle directory now resolves to the 2.0 entry under the data dir's bundles
  // directory.
  EXPECT_EQ(update::current_bundle_dir(data_dir()), update::bundles_dir(data_dir()) / "2.0");
  // The model taken before the round still reports 1.0.
  EXPECT_EQ(in_flight->bundle_version(), "1.0");
}

}  // namespace
}  // namespace api::routes::testing
