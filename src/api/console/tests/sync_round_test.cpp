/*
 * Checks one sync round against the fake console. A round sends a heartbeat first. It fetches the
 * policy only when the heartbeat's etag differs from the saved one, and hands any assigned bundle
 * to a hook. Last, it uploads scan and feedback events in batches, saving both cursors after each
 * batch. The fixture helpers run a round for a fixed device, count the events in each upload, and
 * read both cursor settings.
 */
#include "api/console/sync_round.h"

#include <gtest/gtest.h>

#include "src/api/console/tests/console_fixture.h"

namespace api::console {
namespace {

using testing::ConsoleFixture;
using Json = nlohmann::json;

class ConsoleRound : public ConsoleFixture {
 protected:
  // With default hooks the round has no bundle step to call.
  core::Result<void> round(const RoundHooks& hooks = {}) {
    return sync_round(*state_, client_, DeviceInfo{"host-1", "linux"}, hooks);
  }
  std::vector<size_t> event_batch_sizes() {
    std::vector<size_t> out;
    for (auto& r : requests_to("POST", "/api/v1/agents/dev1/events"))
      out.push_back(Json::parse(r["body"].get<std::string>())["events"].size());
    return out;
  }
  std::pair<std::string, std::string> cursors() {
    return {setting(SCAN_CURSOR_SETTING), setting(FEEDBACK_CURSOR_SETTING)};
  }
};

// 1200 scans plus 300 feedback rows make 1500 events, so three batches of 500. The last one holds
// scans 1001 to 1200 and then all 300 feedback rows. Uploads carry the device key as a bearer
// token and leave out the feedback note.
TEST_F(ConsoleRound, EventsGoInBatchesOf500WithTheCursorsAfterEach) {
  set(SCAN_CURSOR_SETTING, "0");
  set(FEEDBACK_CURSOR_SETTING, "0");
  add_scans(1, 1200);
  add_feedback(1, 300, "mark_phish");
  quiet_console();
  auto done = round();
  ASSERT_TRUE(done) << done.error().message();

  const auto posts = requests_to("POST", "/api/v1/agents/dev1/events");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(event_batch_sizes(), (std::vector<size_t>{500, 500, 500}));
  const Json last = Json::parse(posts[2]["body"].get<std::string>())["events"];
  // Index 199 is the 1200th scan, with no user action; index 200 is the first feedback row, on
  // scan 1, so scans come before feedback within a batch.
  EXPECT_EQ(last[199]["message_hash"], testing::hash_of(1200));
  EXPECT_EQ(last[199]["user_action"], "none");
  EXPECT_EQ(last[200]["message_hash"], testing::hash_of(1));
  EXPECT_EQ(last[200]["user_action"], "mark_phish");
  EXPECT_EQ(last[200]["sender_domain"], "example.test");
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer key1");
  EXPECT_EQ(posts[0]["body"].get<std::string>().find("private note"), std::string::npos);
  EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"1200", "300"}));

  // Nothing new: the next round sends no events.
  console_.clear_requests();
  ASSERT_TRUE(round());
  EXPECT_TRUE(requests_to("POST", "/api/v1/agents/dev1/events").empty());
}

// The first batch is answered 400 invalid_events. It is dropped with one warning, the cursors
// still move past it, and the remaining batches of 500 and 200 are sent. No feedback rows exist,
// so that cursor stays at 0.
TEST_F(ConsoleRound, AnInvalidBatchIsDroppedAndTheNextOneStillGoes) {
  set(SCAN_CURSOR_SETTING, "0");
  set(FEEDBACK_CURSOR_SETTING, "0");
  add_scans(1, 1200);
  quiet_console(Json::array({{{"status", 400}, {"body", R"({"error":"invalid_events","message":"bad"})"}},
                             {{"body", R"({"accepted":500})"}}}));
  ASSERT_TRUE(round());
  EXPECT_EQ(event_batch_sizes(), (std::vector<size_t>{500, 500, 200}));
  EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"1200", "0"}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"the console refused a metadata batch; it is dropped"});
}

// A 403 reporting_off answer stops the upload after the first batch of 500 and moves both cursors
// to the newest rows (700 and 3), so nothing is sent later.
TEST_F(ConsoleRound, ReportingOffAtTheConsoleMovesTheCursorsToTheNewestRows) {
  set(SCAN_CURSOR_SETTING, "0");
  set(FEEDBACK_CURSOR_SETTING, "0");
  add_scans(1, 700);
  add_feedback(1, 3);
  quiet_console({{"status", 403}, {"body", R"({"error":"reporting_off"})"}});
  ASSERT_TRUE(round());
  EXPECT_EQ(event_batch_sizes(), (std::vector<size_t>{500}));
  EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"700", "3"}));
}

// The first batch is accepted and the second fails, so the cursors stop at 500 and 0 and the round
// returns the error. The next round starts again at scan 501: 500 scans, then 200 scans with 300
// feedback rows, giving two posts.
TEST_F(ConsoleRound, AFailedBatchLeavesTheCursorsAtTheLastSentOne) {
  set(SCAN_CURSOR_SETTING, "0");
  set(FEEDBACK_CURSOR_SETTING, "0");
  add_scans(1, 1200);
  add_feedback(1, 300);
  struct Case {
    Json answer;
    std::string error;
  };
  const Case cases[] = {
      {{{"status", 401}}, "metadata events: the console does not accept this device (unknown, revoked or wrong key)"},
      {{{"status", 503}}, "metadata events: the console answered 503"},
      {{{"status", 400}, {"body", R"({"error":"Invalid_Events"})"}},
       "metadata events: the console refused the request:  (Invalid_Events)"},
  };
  for (const auto& c : cases) {
    set(SCAN_CURSOR_SETTING, "0");
    set(FEEDBACK_CURSOR_SETTING, "0");
    quiet_console(Json::array({{{"body", "{}"}}, c.answer}));
    auto done = round();
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"500", "0"})) << c.error;
  }
  // The next round offers the failed batch again.
  console_.clear_requests();
  quiet_console();
  ASSERT_TRUE(round());
  const auto posts = requests_to("POST", "/api/v1/agents/dev1/events");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>())["events"][0]["message_hash"], testing::hash_of(501));
  EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"1200", "300"}));
}

// Scans 1 to 3 are older than EVENT_MAX_AGE_SECS and the feedback rows point at them, so none
// become events. Scan 4, exactly at the limit, is sent. Scan 5 has a malformed hash and is
// skipped. The cursors still end at 5 and 2.
TEST_F(ConsoleRound, RowsThatMakeNoEventStillMoveTheCursors) {
  set(SCAN_CURSOR_SETTING, "0");
  set(FEEDBACK_CURSOR_SETTING, "0");
  add_scans(1, 3, /*age=*/EVENT_MAX_AGE_SECS + 1);
  add_feedback(1, 2);  // on scans that are too old as well
  add_scans(4, 1, /*age=*/EVENT_MAX_AGE_SECS);
  auto bad = testing::scan_row(5, ConsoleFixture::NOW);
  // 64 upper-case hex characters.
  bad.message_hash = std::string(64, 'F');
  ASSERT_TRUE(store::record_scan(s(), bad, "{}"));
  quiet_console();
  ASSERT_TRUE(round());
  EXPECT_EQ(event_batch_sizes(), (std::vector<size_t>{1}));
  EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"5", "2"}));

  // Two more rows that are too old become store rows 6 and 7. No event is sent, yet the scan
  // cursor reaches 7, so the cursor follows store rows, not the numbers passed to add_scans.
  add_scans(10, 2, EVENT_MAX_AGE_SECS + 100);
  console_.clear_requests();
  ASSERT_TRUE(round());
  EXPECT_TRUE(event_batch_sizes().empty());
  EXPECT_EQ(cursors().first, "7");
}

// An unset scan cursor, a feedback cursor that is not a number, or reporting Off all make the
// round send nothing and set both cursors to the newest rows (4 and 2).
TEST_F(ConsoleRound, MissingCursorsOrReportingOffSkipToTheNewestRows) {
  add_scans(1, 4);
  add_feedback(1, 2);
  quiet_console();
  struct Case {
    std::string scan_cursor;  // "" leaves it unset
    std::string feedback_cursor;
    policy::ReportingLevel reporting;
  };
  const Case cases[] = {
      {"", "0", policy::ReportingLevel::Metadata},
      {"0", "x", policy::ReportingLevel::Metadata},
      {"0", "0", policy::ReportingLevel::Off},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::delete_setting(s(), SCAN_CURSOR_SETTING));
    if (!c.scan_cursor.empty()) set(SCAN_CURSOR_SETTING, c.scan_cursor);
    set(FEEDBACK_CURSOR_SETTING, c.feedback_cursor);
    auto p = state::policy(*state_);
    p.reporting = c.reporting;
    ASSERT_TRUE(state::set_policy(*state_, p));
    console_.clear_requests();
    ASSERT_TRUE(round());
    EXPECT_TRUE(event_batch_sizes().empty());
    EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"4", "2"}));
  }
}

// The heartbeat sends the agent version, a null bundle version, the host name and the OS as JSON.
// Its answer must parse strictly: a missing or repeated policy_etag, a wrong type or a non-JSON
// body fails the round, and so does a 401.
TEST_F(ConsoleRound, HeartbeatCarriesTheDeviceAndItsAnswerMustBeUsable) {
  quiet_console();
  ASSERT_TRUE(round());
  const auto beats = requests_to("POST", "/api/v1/agents/dev1/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["body"], R"({"agent_version":"1.1.2","bundle_version":null,"hostname":"host-1","os":"linux"})");
  EXPECT_EQ(beats[0]["headers"]["content-type"], "application/json");
  // With empty tables the cursors become 0 and 0.
  EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"0", "0"}));  // empty tables

  struct Case {
    Json answer;
    std::string error;
  };
  const Case cases[] = {
      {{{"body", R"({"bundle_version":null})"}},
       "heartbeat: the console could not be reached: unexpected answer: missing field `policy_etag` at line 1 column 23"},
      {{{"body", R"({"policy_etag":"e1","policy_etag":"e2"})"}},
       "heartbeat: the console could not be reached: unexpected answer: duplicate field `policy_etag` at line 1 column 33"},
      {{{"body", R"({"policy_etag":"e1","bundle_version":2})"}},
       "heartbeat: the console could not be reached: unexpected answer: invalid type: integer `2`, expected a string at "
       "line 1 column 38"},
      {{{"body", "<html>"}},
       "heartbeat: the console could not be reached: unexpected answer: invalid type: null, expected struct "
       "HeartbeatReply at line 1 column 4"},
      {{{"status", 401}}, "heartbeat: the console does not accept this device (unknown, revoked or wrong key)"},
  };
  for (const auto& c : cases) {
    console_.routes({{"POST /api/v1/agents/dev1/heartbeat", c.answer}});
    console_.clear_requests();
    auto done = round();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    // Only the heartbeat was sent, so a failed heartbeat stops the round before policy and events.
    EXPECT_EQ(console_.requests().size(), 1u) << "nothing after a failed heartbeat";
  }
}

// The heartbeat's etag e2 differs from the saved one, so the policy is fetched, applied, and saved
// with its etag; unknown fields in either answer are accepted. The second round sees the same etag
// and does not fetch.
TEST_F(ConsoleRound, PolicyIsFetchedOnlyWhenItsTagChanges) {
  set(SCAN_CURSOR_SETTING, "0");
  set(FEEDBACK_CURSOR_SETTING, "0");
  add_scans(1, 2);
  const std::string company = R"({"reporting":"metadata_and_reports","mode":"company","console_url":")" +
                              console_.url("") + R"(","transport":"https-local-ca","extra":1})";
  console_.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"body", R"({"policy_etag":"e2","other":true})"}}},
                   {"GET /api/v1/agents/dev1/policy", {{"body", company}}},
                   {"POST /api/v1/agents/dev1/events", {{"body", "{}"}}}});
  ASSERT_TRUE(round());
  EXPECT_EQ(requests_to("GET", "/api/v1/agents/dev1/policy").size(), 1u);
  EXPECT_EQ(state::policy(*state_).reporting, policy::ReportingLevel::MetadataAndReports);
  EXPECT_EQ(state::policy(*state_).transport, policy::TransportMode::Http);
  EXPECT_EQ(setting(POLICY_ETAG_SETTING), "e2");
  // The policy is saved as re-written JSON, not as the raw body the console sent.
  EXPECT_EQ(setting(POLICY_SETTING), core::json::write(core::json::parse(company).value()));
  // Reporting was already on before the new policy, so the cursors are not moved to the newest
  // rows and both scans are uploaded.
  EXPECT_EQ(event_batch_sizes(), (std::vector<size_t>{2}));  // reporting was on already: nothing skipped

  console_.clear_requests();
  ASSERT_TRUE(round());
  EXPECT_TRUE(requests_to("GET", "/api/v1/agents/dev1/policy").empty());
}

// A refused policy keeps the current one, and neither the etag nor the policy text is saved. Each
// later round therefore fetches it again, giving two fetches and two warnings.
TEST_F(ConsoleRound, ARefusedPolicyKeepsTheLastOneAndIsFetchedAgain) {
  set(POLICY_ETAG_SETTING, "e1");
  const policy::Policy before = state::policy(*state_);
  console_.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"body", R"({"policy_etag":"e2"})"}}},
                   {"GET /api/v1/agents/dev1/policy", {{"body", R"({"thresholds":[0.8,0.4]})"}}}});
  ASSERT_TRUE(round());
  ASSERT_TRUE(round());
  EXPECT_EQ(requests_to("GET", "/api/v1/agents/dev1/policy").size(), 2u);
  EXPECT_EQ(state::policy(*state_), before);
  EXPECT_EQ(setting(POLICY_ETAG_SETTING), "e1");
  EXPECT_EQ(setting(POLICY_SETTING), "<none>");
  const auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].rfind("console policy refused, keeping the last one: policy: ", 0), 0u) << w[0];

  // A failed policy request fails the round and keeps the tag.
  console_.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"body", R"({"policy_etag":"e2"})"}}},
                   {"GET /api/v1/agents/dev1/policy", {{"status", 500}}}});
  auto done = round();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "policy: the console answered 500");
  EXPECT_EQ(setting(POLICY_ETAG_SETTING), "e1");
}

// The new policy turns reporting from Off to Metadata. The cursors jump to the newest rows (5 and
// 1), so rows stored while reporting was off are never uploaded.
TEST_F(ConsoleRound, TurningReportingOnUploadsNothingStoredBefore) {
  auto p = state::policy(*state_);
  p.reporting = policy::ReportingLevel::Off;
  ASSERT_TRUE(state::set_policy(*state_, p));
  set(SCAN_CURSOR_SETTING, "0");
  set(FEEDBACK_CURSOR_SETTING, "0");
  add_scans(1, 5);
  add_feedback(1, 1);
  console_.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"body", R"({"policy_etag":"e9"})"}}},
                   {"GET /api/v1/agents/dev1/policy",
                    {{"body", R"({"reporting":"metadata","mode":"company","console_url":"https://c.test"})"}}},
                   {"POST /api/v1/agents/dev1/events", {{"body", "{}"}}}});
  ASSERT_TRUE(round());
  EXPECT_EQ(state::policy(*state_).reporting, policy::ReportingLevel::Metadata);
  EXPECT_TRUE(event_batch_sizes().empty());
  EXPECT_EQ(cursors(), (std::pair<std::string, std::string>{"5", "1"}));
}

// An assigned bundle_version is saved as the bundle target and passed to the sync_bundle hook. A
// hook error fails the round as "bundle <version>: ...", and no events follow. A null assignment
// clears the target and does not call the hook.
TEST_F(ConsoleRound, TheAssignedBundleIsRecordedAndHandedOn) {
  set(SCAN_CURSOR_SETTING, "0");
  set(FEEDBACK_CURSOR_SETTING, "0");
  add_scans(1, 1);
  std::vector<std::string> targets;
  bool fail = false;
  RoundHooks hooks;
  hooks.sync_bundle = [&](std::string_view target, state::AppState&, const report::ConsoleClient& c) {
    targets.emplace_back(target);
    EXPECT_EQ(c.enrolment.device_id, "dev1");
    if (fail) return core::Result<void>(core::Error(core::ErrorKind::Io, "disk full"));
    return core::Result<void>();
  };
  quiet_console();
  console_.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"body", R"({"policy_etag":"e1","bundle_version":"2.0"})"}}},
                   {"POST /api/v1/agents/dev1/events", {{"body", "{}"}}}});
  ASSERT_TRUE(round(hooks));
  EXPECT_EQ(setting(BUNDLE_TARGET_SETTING), "2.0");
  EXPECT_EQ(targets, std::vector<std::string>{"2.0"});

  fail = true;
  add_scans(2, 1);
  console_.clear_requests();
  auto done = round(hooks);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "bundle 2.0: disk full");
  EXPECT_TRUE(event_batch_sizes().empty()) << "no events after a failed bundle step";

  console_.routes({{"POST /api/v1/agents/dev1/heartbeat", {{"body", R"({"policy_etag":"e1","bundle_version":null})"}}},
                   {"POST /api/v1/agents/dev1/events", {{"body", "{}"}}}});
  ASSERT_TRUE(round(hooks));
  EXPECT_EQ(setting(BUNDLE_TARGET_SETTING), "<none>");
  EXPECT_EQ(targets.size(), 2u) << "no download without an assignment";
}

}  // namespace
}  // namespace api::console
