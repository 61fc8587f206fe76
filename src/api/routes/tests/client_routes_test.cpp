/*
 * Tests the status routes through the full router over HTTP/1 and HTTP/2. It covers pause, resume
 * and status sharing one paused_until deadline, and the policy view's outlook_web field. It also
 * covers sites reports accepted only from the native host, and open-app waiting for the window's
 * show event. Each test gets bearer tokens from the fixture and compares the answers with what the
 * state functions report directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/state/client_checks.h"
#include "api/state/state.h"
#include "api/state/status.h"
#include "src/api/routes/tests/routes_fixture.h"
#include "core/json.h"
#include "paths/show_event.h"
#include "policy/lookups.h"

namespace api::routes::testing {
namespace {

using state::testing::T0;

class StatusRoutesTest : public RoutesTest {
 protected:
  // Every JSON answer must carry content-type application/json. An unparsable body fails the test
  // and yields an empty value, so the caller's checks still run.
  core::json::Value json_of(const Answer& a) {
    EXPECT_EQ(a.header("content-type"), "application/json");
    auto v = core::json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : core::json::Value();
  }
};

TEST_F(StatusRoutesTest, PauseResumeAndStatusShareOneDeadline) {
  const std::string token = bearer_for("addin-1", "outlook-addin");
  const auto paused = json_of(post("/v1/pause", "ignored body", {token}));
  // The fixture's wall clock starts at T0, so the first pause ends PAUSE_SECS later, and the pause
  // answer equals the status snapshot.
  EXPECT_EQ(paused.at("paused_until"), T0 + state::PAUSE_SECS);
  EXPECT_EQ(paused, *state::status_snapshot(st()));

  // A second pause restarts the hour from now.
  wall_.advance(60);
  // After 60 s, a second pause gives T0 + 60 + PAUSE_SECS rather than T0 + PAUSE_SECS, and status
  // agrees.
  EXPECT_EQ(json_of(post("/v1/pause", "", {token}, Proto::H2)).at("paused_until"), T0 + 60 + state::PAUSE_SECS);
  EXPECT_EQ(json_of(get("/v1/status", {token})).at("paused_until"), T0 + 60 + state::PAUSE_SECS);
  EXPECT_TRUE(state::is_paused(st()));

  // Both resumes answer 200 with a null paused_until, so resuming when not paused is not an error.
  for (int i = 0; i < 2; ++i) {  // also while not paused
    const Answer resumed = post("/v1/resume", "", {token});
    EXPECT_EQ(resumed.status, 200);
    EXPECT_TRUE(json_of(resumed).at("paused_until").is_null());
  }
  EXPECT_FALSE(state::is_paused(st()));
}

TEST_F(StatusRoutesTest, PolicyViewNamesTheOutlookIntegration) {
  const std::string addin = bearer_for("addin-1", "outlook-addin");
  // Before any sites report the view says "addin"; the expected value is the effective policy's
  // view with that field added.
  auto expected = policy::policy_view_json(state::effective_policy(st()));
  expected["outlook_web"] = "addin";
  EXPECT_EQ(json_of(get("/v1/policy", {addin})), expected);

  // The extension reports that it covers Outlook on the web; the bundle's
  // thresholds show where the policy sets none.
  ASSERT_EQ(post("/v1/sites", R"({"on":["outlook"]})", {native_host_bearer()}).status, 200);
  // The expected view is recomputed after use_model, because the bundle's thresholds now fill in
  // where the policy sets none.
  use_model();
  expected = policy::policy_view_json(state::effective_policy(st()));
  expected["outlook_web"] = "extension";
  EXPECT_EQ(json_of(get("/v1/policy", {addin}, Proto::H2)), expected);
}

TEST_F(StatusRoutesTest, SitesOnlyFromTheNativeHost) {
  const std::string host = native_host_bearer();
  const std::string addin = bearer_for("addin-1", "outlook-addin");
  struct Case {
    std::string token;
    std::string body;
    int status;
    std::string answer;  // exact body, or the start of the error text after a "*"
  };
  // An add-in token gets 403 before its body is read, so even "not json" answers 403. The native
  // host may repeat a site, use the array form, or send an empty list. Site names are compared
  // exactly, with no trimming or case folding.
  const Case cases[] = {
      {addin, R"({"on":["gmail"]})", 403, R"({"error":"only the native host reports the sites"})"},
      {addin, "not json", 403, R"({"error":"only the native host reports the sites"})"},
      {host, R"({"on":["gmail","outlook","gmail"]})", 200, R"({"ok":true})"},
      {host, R"([["outlook"]])", 200, R"({"ok":true})"},
      {host, R"({"on":[]})", 200, R"({"ok":true})"},
      {host, R"({"on":["gmail","Gmail"]})", 400, R"({"error":"unknown site Gmail"})"},
      {host, R"({"on":[" gmail"]})", 400, R"({"error":"unknown site  gmail"})"},
      {host, R"({"on":"gmail"})", 400, "*invalid sites request: invalid type: string"},
      {host, "{}", 400, "*invalid sites request: missing field `on`"},
      {host, R"({"on":[],"x":1})", 400, "*invalid sites request: unknown field `x`, expected `on`"},
      {host, R"({"on":[],"on":[]})", 400, "*invalid sites request: duplicate field `on`"},
      {host, R"({"on":[]} x)", 400, "*invalid sites request: trailing characters"},
  };
  // Answers marked with "*" fix only the start of the reader's error text, which must also contain
  // a line and column position.
  for (const auto& c : cases) {
    const Answer a = post("/v1/sites", c.body, {c.token});
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.answer.starts_with('*')) {
      auto error = core::json::parse(a.body);
      ASSERT_TRUE(error) << a.body;
      EXPECT_THAT(error->at("error").get<std::string>(), ::testing::StartsWith(c.answer.substr(1))) << c.body;
      EXPECT_THAT(error->at("error").get<std::string>(), ::testing::HasSubstr(" at line 1 column ")) << c.body;
    } else {
      EXPECT_EQ(a.body, c.answer) << c.body;
    }
  }
  // The last successful report stands: an empty list.
  auto sites = state::sites_on(st());
  ASSERT_TRUE(sites);
  EXPECT_TRUE(sites->on.empty());
  // The report time is the wall time of the last accepted report, still T0 because this test never
  // moves the clock.
  EXPECT_EQ(sites->at, static_cast<int64_t>(T0));
}

TEST_F(StatusRoutesTest, OpenAppSignalsTheWindow) {
  const std::string token = bearer_for("addin-1", "outlook-addin");
  // No agent window waits: about 2 s of retries, then 503.
  const auto t0 = std::chrono::steady_clock::now();
  const Answer none = post("/v1/open-app", "", {token});
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":"no window"})");
  // The 1800 ms lower bound shows the retries ran for about 2 s; the 6 s upper bound leaves room
  // for a slow machine.
  EXPECT_GE(waited, 1800ms);
  EXPECT_LT(waited, 6s);

  // Once the show event exists in the data dir, open-app answers 200 on both protocols without
  // waiting.
  auto event = paths::create_show_event(st().data_dir);
  ASSERT_TRUE(event) << event.error().message();
  for (Proto proto : {Proto::H1, Proto::H2}) {
    const Answer shown = post("/v1/open-app", "", {token}, proto);
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, R"({"ok":true})");
  }
}

}  // namespace
}  // namespace api::routes::testing
