// POST /v1/feedback, called without the router: the request checks and their
// order, the sender lists, and reports to a fake console over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "api/state/hold.h"
#include "store/records.h"
#include "store/scans.h"
#include "src/api/routes/tests/console_fixture.h"
#include "src/api/routes/tests/handler_fixture.h"

namespace api::routes::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using state::testing::message;

// The fake console's reports route, the same method and path that reports() filters on.
constexpr const char* REPORTS = CONSOLE_REPORTS;

// Builds notes with an exact number of multi-byte characters for the note-limit tests.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class FeedbackRoute : public HandlerTest {
 protected:
  // Each test starts with a model and a console that accepts every report with id r1.
  void SetUp() override {
    HandlerTest::SetUp();
    use_model();
    console_.routes({{REPORTS, {{"body", R"({"id":"r1"})"}}}});
  }

  void set_mode(policy::PolicyMode mode, policy::ReportingLevel reporting) { fake_.set_mode(st(), mode, reporting); }
  void company(policy::ReportingLevel reporting = policy::ReportingLevel::MetadataAndReports) {
    set_mode(policy::PolicyMode::Company, reporting);
  }
  void enrol() { fake_.enrol(st()); }
  // A stored scan of a message from `from`; its identifier.
  std::string scanned(const std::string& from = "Ann <ann@example.org>") {
    // Runs a real scan through the state. The body carries the counter n_, so each scanned message
    // differs. An empty scan_id comes back when the scan fails, after the failure is recorded.
    auto r = state::run_scan(st(), message(from, "", "body " + std::to_string(++n_)), "", "open", "test");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? (*r)["scan_id"].get<std::string>() : std::string();
  }
  http::Response feedback(const std::string& scan_id, const std::string& action, const std::string& note_member = "") {
    // The body is built by concatenation, so note_member must start with a comma, as in
    // ,"note":"x". The handler is called directly, with no router and so no time-out.
    return handle_feedback(st(), R"({"scan_id":")" + scan_id + R"(","action":")" + action + "\"" + note_member + "}");
  }
  // scan_id|action|note stored (0 or 1), oldest first.
  std::vector<std::string> rows() {
    // Each row reads scan_id|action|flag. The flag is 1 whenever a note was stored, even an empty
    // one.
    return store::testing::raw_rows(db_path(), "SELECT scan_id, action, note IS NOT NULL FROM feedback ORDER BY id");
  }
  std::vector<nlohmann::json> reports() {
    std::vector<nlohmann::json> out;
    // Only POSTs to the reports path count; the console's other requests are ignored.
    for (auto& r : console_.requests())
      if (r["method"] == "POST" && r["path"] == "/api/v1/agents/dev1/reports") out.push_back(r);
    return out;
  }
  bool listed(store::SenderList list, const std::string& address) {
    // Lists hold keyed hashes, so the address is hashed with the store's key before the lookup.
    return store::is_listed(*st().store, list, store::keyed_hash(*st().store, address)).value();
  }

  FakeConsole fake_;
  // This reference binds to fake_.host, so it must be declared after fake_.
  peers::HttpHost& console_ = fake_.host;
  int n_ = 0;
};

TEST_F(FeedbackRoute, RefusedRequestsInTheOrderOfTheChecks) {
  const std::string known = scanned();
  // The note has 600 characters, over the 500 limit. A case that still fails on its action
  // therefore shows the action is checked before the note.
  const std::string note600 = R"(,"note":")" + std::string(600, 'n') + "\"";
  struct Case {
    const char* name;
    std::string body;
    uint16_t status;
    std::string error;  // for the reader's faults, the start
  };
  // The cases follow the check order: the JSON reader, the action's spelling, the note's length,
  // the company-mode rule for report, and only then the scan lookup. So report on an unknown scan
  // answers 400, while mark_safe on one answers 404. A trailing space in scan_id is not trimmed.
  const Case cases[] = {
      {"not JSON", "{", 400, "invalid feedback request: "},
      {"missing scan_id", R"({"action":"mark_safe"})", 400, "invalid feedback request: missing field `scan_id`"},
      {"null action", R"({"scan_id":"x","action":null})", 400, "invalid feedback request: invalid type: null"},
      {"action twice", R"({"scan_id":"x","action":"report","action":"report"})", 400,
       "invalid feedback request: duplicate field `action`"},
      {"short array", R"(["x"])", 400, "invalid feedback request: invalid length 1, expected struct FeedbackRequest"},
      {"note not text", R"({"scan_id":"x","action":"mark_safe","note":1})", 400,
       "invalid feedback request: invalid type: "},
      {"action compared exactly", R"({"scan_id":"x","action":"Mark_safe"})", 400,
       "action must be mark_safe, mark_phish, block_sender or report"},
      {"action before note", R"({"scan_id":"x","action":"delete")" + note600 + "}", 400,
       "action must be mark_safe, mark_phish, block_sender or report"},
      {"note too long", R"({"scan_id":")" + known + R"(","action":"mark_safe")" + note600 + "}", 400,
       "note is limited to 500 characters"},
      {"report before the lookup", R"({"scan_id":"never","action":"report"})", 400,
       "report is available in company mode only"},
      {"report of a known scan", R"({"scan_id":")" + known + R"(","action":"report"})", 400,
       "report is available in company mode only"},
      {"unknown scan", R"({"scan_id":"never","action":"mark_safe"})", 404, "unknown scan_id"},
      {"array form, null note", R"(["never","mark_phish",null])", 404, "unknown scan_id"},
      {"scan_id as given", R"({"scan_id":")" + known + R"( ","action":"mark_phish"})", 404, "unknown scan_id"},
  };
  // Reader errors differ in their tail, so they are matched by prefix; every other error must
  // match in full. No case may store a row.
  for (const Case& c : cases) {
    const http::Response r = handle_feedback(st(), c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_THAT(error_of(r), StartsWith(c.error)) << c.name;
    if (!c.error.starts_with("invalid feedback request: ")) {
      EXPECT_EQ(error_of(r), c.error) << c.name;
    }
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(FeedbackRoute, NoteCountsCharactersNotBytes) {
  const std::string id = scanned();
  // Each unit is one two-byte UTF-8 character, so 500 of them are 1,000 bytes yet exactly at the
  // limit. The next line's 500 four-byte characters pass as well, while one character more fails.
  const std::string at_limit = repeat("\xC3\xA9", 500);  // 1,000 bytes
  EXPECT_EQ(feedback(id, "mark_phish", R"(,"note":")" + at_limit + "\"").status, 200);
  EXPECT_EQ(feedback(id, "mark_phish", R"(,"note":")" + repeat("\xF0\x9F\x99\x82", 500) + "\"").status, 200);
  EXPECT_EQ(error_of(feedback(id, "mark_phish", R"(,"note":")" + at_limit + "x\"")),
            "note is limited to 500 characters");
  EXPECT_EQ(feedback(id, "mark_phish", R"(,"note":"")").status, 200);  // an empty note is a note
  // A null note stores no note; it gives the only row below that ends in 0.
  EXPECT_EQ(feedback(id, "mark_phish", R"(,"note":null)").status, 200);
  // The too-long note stored nothing, so four 200 answers give four rows, oldest first.
  EXPECT_THAT(rows(), ElementsAre(id + "|mark_phish|1", id + "|mark_phish|1", id + "|mark_phish|1",
                                  id + "|mark_phish|0"));
}

TEST_F(FeedbackRoute, ActionsAndSenderLists) {
  const std::string ann = scanned("Ann <ann@example.org>");
  const std::string bob = scanned("Bob <bob@example.org>");
  const std::string cat = scanned("Cat <cat@example.org>");
  // This scanned message has no From address; block_sender on it still answers 200, but it lists
  // nobody.
  const std::string nobody = scanned("");
  for (const auto& [id, action] : std::vector<std::pair<std::string, std::string>>{
           {ann, "mark_safe"}, {bob, "block_sender"}, {cat, "mark_phish"}, {nobody, "block_sender"}}) {
    const http::Response r = feedback(id, action);
    EXPECT_EQ(r.status, 200) << action;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.headers.at(0).value, "application/json");
  }
  EXPECT_THAT(rows(), ElementsAre(ann + "|mark_safe|0", bob + "|block_sender|0", cat + "|mark_phish|0",
                                  nobody + "|block_sender|0"));
  EXPECT_TRUE(listed(store::SenderList::Allow, "ann@example.org"));
  EXPECT_FALSE(listed(store::SenderList::Block, "ann@example.org"));
  EXPECT_TRUE(listed(store::SenderList::Block, "bob@example.org"));
  EXPECT_FALSE(listed(store::SenderList::Allow, "bob@example.org"));
  // mark_phish records the feedback but adds the sender to neither list.
  EXPECT_FALSE(listed(store::SenderList::Allow, "cat@example.org"));
  EXPECT_FALSE(listed(store::SenderList::Block, "cat@example.org"));
  // The blocklist holds only bob; the sender-less block_sender added no row.
  EXPECT_EQ(store::testing::raw_rows(db_path(), "SELECT COUNT(*) FROM blocklist").at(0), "1");
}

TEST_F(FeedbackRoute, ReportRefusalsChangeNothing) {
  using policy::ReportingLevel;
  struct Case {
    const char* name;
    ReportingLevel reporting;
    bool enrolled;
    bool expired;  // the held message has outlived its time
    std::string console_answer;
    uint16_t status;
    std::string error;
  };
  const Case cases[] = {
      {"reporting metadata only", ReportingLevel::Metadata, true, false, "", 403,
       "reporting to IT is turned off by your company policy"},
      {"reporting off", ReportingLevel::Off, true, false, "", 403,
       "reporting to IT is turned off by your company policy"},
      {"not enrolled", ReportingLevel::MetadataAndReports, false, false, "", 503,
       "this computer is not enrolled with a company console"},
      {"no longer held", ReportingLevel::MetadataAndReports, true, true, "", 409,
       "the message is no longer held for reporting; scan it again, then report it"},
      {"device refused", ReportingLevel::MetadataAndReports, true, false, R"({"status":401})", 502,
       "the report could not be sent: the console does not accept this device (unknown, revoked or wrong key)"},
      {"console failing", ReportingLevel::MetadataAndReports, true, false, R"({"status":503})", 502,
       "the report could not be sent: "},
  };
  // Each case first holds a fresh scan under full reporting, then switches to the case's reporting
  // level and enrolment. This way only the report step's own checks decide the answer.
  for (const Case& c : cases) {
    // Held under the policy that holds, then checked under the case's policy.
    company();
    const std::string id = scanned();
    company(c.reporting);
    // Clearing the console makes the not-enrolled case hold; enrol() sets a console again for the
    // other cases.
    state::set_console(st(), nullptr);
    if (c.enrolled) enrol();
    // Moving the monotonic clock past HELD_TTL_SECS makes the held message expire before the
    // report.
    if (c.expired) mono_.advance(std::chrono::seconds(state::HELD_TTL_SECS + 1));
    // The reports route is set to the case's status, so only the last two cases reach a console
    // that fails. The 401 case maps to the device-refused text; the 503 case is matched only by
    // its prefix.
    if (!c.console_answer.empty()) console_.routes({{REPORTS, nlohmann::json::parse(c.console_answer)}});
    console_.clear_requests();

    const http::Response r = feedback(id, "report");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_THAT(error_of(r), StartsWith(c.error)) << c.name;
    // Only the two cases that reach the console send it a request; the earlier refusals send
    // nothing.
    EXPECT_EQ(reports().size(), c.console_answer.empty() ? 0u : 1u) << c.name;
  }
  // No refusal stored a feedback row, including the two that did call the console.
  EXPECT_TRUE(rows().empty());
  // A device refusal is also logged as a warning under the routes target.
  EXPECT_TRUE(routes_logged(
      "warning: report not sent: the console does not accept this device (unknown, revoked or wrong key)"));
}

TEST_F(FeedbackRoute, EachAcceptedReportIsSentAndStored) {
  company();
  enrol();
  const std::string id = scanned();
  // The stored result text is what each report's explanation must equal.
  const std::string stored = store::scan_by_id(*st().store, id).value()->result_json;

  EXPECT_EQ(feedback(id, "report").body, R"({"ok":true})");
  EXPECT_EQ(feedback(id, "report", R"(,"note":"looks off")").body, R"({"ok":true})");

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  // Reports authenticate with the enrolment key, sent as a bearer token.
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer key1");
  const auto first = nlohmann::json::parse(sent[0]["body"].get<std::string>());
  // A report without a note sends an empty user_note. raw_eml_b64 is the base64 of the first
  // scanned message, the one with body 1.
  EXPECT_EQ(first, (nlohmann::json{{"explanation", nlohmann::json::parse(stored)},
                                   {"raw_eml_b64", core::base64::encode(message("Ann <ann@example.org>", "", "body 1"))},
                                   {"user_note", ""}}));
  EXPECT_EQ(nlohmann::json::parse(sent[1]["body"].get<std::string>())["user_note"], "looks off");
  EXPECT_THAT(rows(), ElementsAre(id + "|report|0", id + "|report|1"));
  EXPECT_NE(state::held_message(st(), id), nullptr) << "a report leaves the message held";
}

// The route answers 408 long before a slow console does, but the handler goes
// on: a report the console took is stored, so a retry does not send it twice.
TEST_F(FeedbackRoute, ReportAcceptedAfterTheCallerGaveUpIsStored) {
  company();
  enrol();
  const std::string id = scanned();
  // The console's answer is delayed, so the handler is still waiting after 500 ms and nothing is
  // stored yet.
  console_.routes({{REPORTS, {{"body", "{}"}, {"delay", 2}}}});
  // The handler runs on its own thread; with no router there is no 408 here, only the wait for the
  // console.
  auto answer = std::async(std::launch::async, [&] { return feedback(id, "report"); });
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_TRUE(rows().empty());
  // Once the console accepts, the handler answers 200 and its report row is stored, so a retry
  // would not send it twice.
  EXPECT_EQ(answer.get().status, 200);
  EXPECT_THAT(rows(), ElementsAre(id + "|report|0"));
}

}  // namespace
}  // namespace api::routes::testing
