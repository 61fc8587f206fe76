// Check records of clients and sites: the 30 s throttle, first and last checks,
// the per-site fallback, the sites report and how Outlook on the web is covered.
#include <gtest/gtest.h>

#include "api/state/client_checks.h"
#include "store/settings.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::state::testing {
namespace {

class Checks : public StateTest {
 protected:
  // Calls .value() on the store result, so a failing store query fails the test rather than
  // returning empty.
  std::optional<std::string> setting(const std::string& key) { return store::get_setting(*st().store, key).value(); }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store::set_setting(*st().store, key, value));
  }
};

// The throttle is 30 seconds: a check 29 s later is not written, one at 30 s is, and the
// first-check record keeps T0.
TEST_F(Checks, AClientsChecksAreWrittenAtMostOnceIn30Seconds) {
  record_client_check(st(), "outlook-addin");
  EXPECT_EQ(last_check_time(st(), "outlook-addin"), static_cast<int64_t>(T0));
  EXPECT_EQ(first_check_time(st(), "outlook-addin"), static_cast<int64_t>(T0));
  wall_.advance(29);
  record_client_check(st(), "outlook-addin");
  EXPECT_EQ(last_check_time(st(), "outlook-addin"), static_cast<int64_t>(T0));
  wall_.advance(1);
  record_client_check(st(), "outlook-addin");
  EXPECT_EQ(last_check_time(st(), "outlook-addin"), static_cast<int64_t>(T0 + 30));
  EXPECT_EQ(first_check_time(st(), "outlook-addin"), static_cast<int64_t>(T0));
}

// A clock moved backwards still writes the earlier time.
TEST_F(Checks, AClockSetBackNeverThrottles) {
  record_client_check(st(), "c");
  wall_.set(T0 - 100);
  record_client_check(st(), "c");
  EXPECT_EQ(last_check_time(st(), "c"), static_cast<int64_t>(T0 - 100));
}

// Forgetting also clears the throttle, so a check only 5 s later writes both records, with the
// first check at T0 + 5.
TEST_F(Checks, ForgettingAClientWritesBothRecordsAgainAtOnce) {
  record_client_check(st(), "outlook-addin");
  wall_.advance(5);
  forget_client_checks(st(), "outlook-addin");
  EXPECT_EQ(setting("last_check.outlook-addin"), std::nullopt);
  EXPECT_EQ(setting("first_check.outlook-addin"), std::nullopt);
  record_client_check(st(), "outlook-addin");
  EXPECT_EQ(first_check_time(st(), "outlook-addin"), static_cast<int64_t>(T0 + 5));
}

// With the throttle's lock poisoned, every check goes to the store, and forgetting still removes
// the records.
TEST_F(Checks, APoisonedThrottleWritesEveryCheck) {
  poison(st().check_times);
  record_client_check(st(), "c");
  wall_.advance(1);
  record_client_check(st(), "c");
  EXPECT_EQ(last_check_time(st(), "c"), static_cast<int64_t>(T0 + 1));
  forget_client_checks(st(), "c");
  EXPECT_EQ(last_check_time(st(), "c"), std::nullopt);
}

TEST_F(Checks, SitesAreRecordedByTheirOwnThrottleKey) {
  record_client_check(st(), "native-host");
  record_last_site(st(), "gmail");
  record_last_site(st(), "outlook");  // not a site name the records know
  EXPECT_EQ(setting("last_site.gmail"), std::to_string(T0));
  EXPECT_EQ(setting("last_site.outlook"), std::nullopt);
}

// Gmail borrows the native host's last check only while no last_site record exists; once
// outlook-web is recorded, gmail has no time.
TEST_F(Checks, GmailFallsBackToTheNativeHostOnlyWhileNoSiteIsRecorded) {
  set("last_check.native-host", "500");
  EXPECT_EQ(last_site_time(st(), "gmail"), 500);
  EXPECT_EQ(last_site_time(st(), "outlook-web"), std::nullopt);
  set("last_site.outlook-web", "600");
  EXPECT_EQ(last_site_time(st(), "gmail"), std::nullopt);
  EXPECT_EQ(last_site_time(st(), "outlook-web"), 600);
}

TEST_F(Checks, TimeRecordsAreSignedDecimalsOnly) {
  // A leading sign is accepted, but surrounding white space, empty text and letters are rejected.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"+5", 5}, {"-5", -5}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"", std::nullopt}, {"x", std::nullopt}};
  for (const auto& [text, value] : cases) {
    set("k", text);
    EXPECT_EQ(setting_secs(st(), "k"), value) << text;
  }
  EXPECT_EQ(setting_secs(st(), "missing"), std::nullopt);
}

TEST_F(Checks, TheSitesReportIsReadLeniently) {
  // Non-string items in "on" are skipped, and an "on" that is not an array reads as empty. "at"
  // must be an integer within int64, so 9223372036854775808 is rejected, as are a string, a
  // fraction, a missing key, a non-object and broken JSON.
  const std::pair<const char*, std::optional<SitesOn>> cases[] = {
      {R"({"at":5,"on":["gmail","outlook"]})", SitesOn{{"gmail", "outlook"}, 5}},
      {R"({"at":5,"on":[3,"outlook"]})", SitesOn{{"outlook"}, 5}},
      {R"({"at":5})", SitesOn{{}, 5}},
      {R"({"at":5,"on":"gmail"})", SitesOn{{}, 5}},
      {R"({"at":"5","on":[]})", std::nullopt},
      {R"({"at":5.5,"on":[]})", std::nullopt},
      {R"({"at":9223372036854775808,"on":[]})", std::nullopt},
      {R"({"on":[]})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"({"at":5,)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    set("sites.on", text);
    EXPECT_EQ(sites_on(st()), expected) << text;
  }
}

TEST_F(Checks, WritesTheSitesReportCompactWithSortedKeys) {
  ASSERT_TRUE(write_sites_on(st(), {"outlook", "gmail"}));
  // The keys come out sorted with no spaces, "at" is the current wall time, and the list keeps the
  // order it was given in.
  EXPECT_EQ(setting("sites.on"), R"({"at":1700000000,"on":["outlook","gmail"]})");
}

TEST_F(Checks, OutlookOnTheWebIsCoveredByARecentReportOrARecentCheck) {
  struct Case {
    const char* name;
    std::optional<std::string> sites;
    std::optional<int64_t> last_site;
    const char* kind;
  };
  const int64_t now = static_cast<int64_t>(T0);
  auto report = [](int64_t at, const char* site) {
    return "{\"at\":" + std::to_string(at) + ",\"on\":[\"" + site + "\"]}";
  };
  // A report listing outlook counts alone while at most 3600 s old. Once older, it needs a
  // last_site.outlook-web no older than 3600 s. A check without a report, a report from the
  // future, a gmail-only report and broken JSON all give "addin".
  const Case cases[] = {
      {"no report", std::nullopt, now, "addin"},
      {"fresh report", report(now - 3600, "outlook"), std::nullopt, "extension"},
      {"old report, fresh check", report(now - 3601, "outlook"), now - 3600, "extension"},
      {"old report, old check", report(now - 3601, "outlook"), now - 3601, "addin"},
      {"old report, no check", report(now - 3601, "outlook"), std::nullopt, "addin"},
      {"future report, no check", report(now + 10, "outlook"), std::nullopt, "addin"},
      {"gmail only", report(now, "gmail"), now, "addin"},
      {"broken report", std::string("{"), now, "addin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new state, so no record leaks between cases.
    fresh();
    if (c.sites) set("sites.on", *c.sites);
    if (c.last_site) set("last_site.outlook-web", std::to_string(*c.last_site));
    EXPECT_EQ(outlook_integration_kind(st()), c.kind);
  }
}

}  // namespace
}  // namespace api::state::testing
