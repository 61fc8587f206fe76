// Milestones: when each is reached, which one is due, dismissal, titles, and the
// first sight and notice of model versions.
#include <gtest/gtest.h>

#include "api/state/milestones.h"
#include "store/scans.h"
#include "store/settings.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::state::testing {
namespace {

using Kind = Milestone::Kind;
// Counts carry their threshold in the second field; the other two kinds always carry 0, and these
// values are compared whole against what due_milestones reports.
const Milestone C100{Kind::Count, 100}, C500{Kind::Count, 500}, C1000{Kind::Count, 1000};
const Milestone FIRST{Kind::FirstFlagged, 0}, DAYS{Kind::Days, 0};
// The evaluation time passed to due_milestones is the fixture's starting wall time, so reach times
// and "milestones.since" can be checked against it exactly.
constexpr int64_t NOW = static_cast<int64_t>(T0);

class Milestones : public StateTest {
 protected:
  store::Store& s() { return *st().store; }
  // Each call writes one distinct scan row, its ids made from i; ts decides when the email counts.
  // An ASSERT in a void helper ends only the helper, not the test.
  void email(int i, int64_t ts, const std::string& label = "safe") {
    store::ScanRow row;
    row.scan_id = "id" + std::to_string(i);
    row.message_hash = "h" + std::to_string(i);
    row.cache_key = "k" + std::to_string(i);
    row.ts_unix = ts;
    row.label = label;
    ASSERT_TRUE(store::record_scan(s(), row, "{}"));
  }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(store::set_setting(s(), key, value)); }
  std::optional<std::string> setting(const std::string& key) { return store::get_setting(s(), key).value(); }
  // On an error the failure is reported and an empty result returned, so the test's later checks
  // still run and fail plainly.
  DueMilestones due() {
    auto d = due_milestones(s(), NOW);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : DueMilestones{};
  }
};

// With no scans the first threshold, 100, is next, and the evaluation time itself is kept as the
// start of evaluation.
TEST_F(Milestones, AnEmptyStoreHasNoneDueAndRecordsItsFirstEvaluation) {
  const DueMilestones d = due();
  EXPECT_EQ(d.due, std::nullopt);
  EXPECT_TRUE(d.reached.empty());
  EXPECT_EQ(d.next, 100u);
  EXPECT_EQ(d.total, 0u);
  EXPECT_EQ(setting("milestones.since"), std::to_string(NOW));
}

// The reach time is the timestamp of the hundredth email: NOW - 1000 + 100 = NOW - 900, and it is
// written under the milestone's key.
TEST_F(Milestones, AHundredEmailsTodayMakeTheFirstCountDue) {
  for (int i = 1; i <= 100; ++i) email(i, NOW - 1000 + i);
  const DueMilestones d = due();
  ASSERT_EQ(d.due, C100);
  EXPECT_EQ(d.reached, (std::vector<ReachedMilestone>{{C100, NOW - 900}}));
  EXPECT_EQ(d.due_flagged, 0u);
  EXPECT_EQ(d.next, 500u);
  EXPECT_EQ(setting("milestone.checked-100"), std::to_string(NOW - 900));
}

// Emails are 2000 s apart from base + 2000, so the 100th is at base + 200,000, the 500th at base +
// 1,000,000 and the 1000th at base + 2,000,000. The first "dangerous" one is i = 10, at base +
// 20,000. The reached list runs from the newest reach time to the oldest.
TEST_F(Milestones, ABusyStoreShowsOnlyItsNewestMilestoneAtFirst) {
  const int64_t base = NOW - 40 * 86'400;
  for (int i = 1; i <= 1200; ++i) email(i, base + int64_t{i} * 2000, i % 50 == 10 ? "dangerous" : "safe");
  const DueMilestones d = due();
  EXPECT_EQ(d.total, 1200u);
  EXPECT_EQ(d.next, 5000u);
  const std::vector<ReachedMilestone> reached = {{DAYS, base + 2000 + MILESTONE_DAYS_SECS},
                                                 {C1000, base + 2'000'000},
                                                 {C500, base + 1'000'000},
                                                 {C100, base + 200'000},
                                                 {FIRST, base + 20'000}};
  EXPECT_EQ(d.reached, reached);
  EXPECT_EQ(d.due, DAYS);
  // On a store's first evaluation every reached milestone but the newest is marked seen, so only
  // one is shown.
  for (const Milestone& m : {C1000, C500, C100, FIRST}) EXPECT_EQ(setting(milestone_key(m) + ".seen"), "1");
  EXPECT_EQ(setting(milestone_key(DAYS) + ".seen"), std::nullopt);
  ASSERT_TRUE(mark_milestone_seen(s(), DAYS));
  EXPECT_EQ(due().due, std::nullopt);
}

// Reach times 10, 20 and 30 are stored directly; dismissing the one reached at 20 also dismisses
// the one at 10 but not the one at 30.
TEST_F(Milestones, DismissingAMilestoneDismissesThoseReachedNoLater) {
  set("milestones.since", "1");
  set("milestone.checked-100", "10");
  set("milestone.first-orvik", "20");
  set("milestone.checked-500", "30");
  EXPECT_EQ(due().due, C500);
  ASSERT_TRUE(mark_milestone_seen(s(), FIRST));
  EXPECT_EQ(setting("milestone.checked-100.seen"), "1");
  EXPECT_EQ(setting("milestone.checked-500.seen"), std::nullopt);
  const DueMilestones d = due();
  EXPECT_EQ(d.due, C500);
  EXPECT_EQ(d.due_flagged, 0u);  // no e-mails behind the stored reach times
  ASSERT_TRUE(mark_milestone_seen(s(), C500));
  EXPECT_EQ(due().due, std::nullopt);
}

// At equal reach times the first-flagged milestone is listed before the count, and it is the one
// due.
TEST_F(Milestones, OfTwoReachedInOneSecondTheLaterCandidateComesFirst) {
  set("milestones.since", "1");
  set("milestone.checked-100", "10");
  set("milestone.first-orvik", "10");
  const DueMilestones d = due();
  EXPECT_EQ(d.reached, (std::vector<ReachedMilestone>{{FIRST, 10}, {C100, 10}}));
  EXPECT_EQ(d.due, FIRST);
}

// One second short of the span the milestone is not reached; at exactly the span it is. fresh()
// starts each case over with an empty store.
TEST_F(Milestones, ThirtyDaysAreReachedAtTheirLastSecond) {
  for (int64_t age : {MILESTONE_DAYS_SECS - 1, MILESTONE_DAYS_SECS}) {
    fresh();
    email(1, NOW - age);
    const DueMilestones d = due();
    const bool reached = std::find_if(d.reached.begin(), d.reached.end(),
                                      [](const ReachedMilestone& r) { return r.milestone == DAYS; }) != d.reached.end();
    EXPECT_EQ(reached, age == MILESTONE_DAYS_SECS) << age;
  }
}

// An unparsable reach time reads as not reached, and the next evaluation writes the real one over
// it: NOW - 500 + 100 = NOW - 400.
TEST_F(Milestones, ABadReachTimeIsTestedAgainAndWrittenOver) {
  set("milestone.checked-100", "soon");
  EXPECT_EQ(milestone_reached_at(s(), C100).value(), std::nullopt);
  for (int i = 1; i <= 100; ++i) email(i, NOW - 500 + i);
  due();
  EXPECT_EQ(setting("milestone.checked-100"), std::to_string(NOW - 400));
}

// Without the emails table the evaluation returns an error, not a partial result.
TEST_F(Milestones, AStoreErrorEndsTheEvaluation) {
  store::testing::raw_exec(db_path(), "DROP TABLE emails");
  EXPECT_FALSE(due_milestones(s(), NOW));
}

// Keys, titles and texts are pure functions of the milestone; counts are printed with commas
// between thousands.
TEST(MilestoneTexts, TitlesTextsAndKeys) {
  struct Case {
    Milestone m;
    const char* key;
    const char* title;
    const char* text;
  };
  const Case cases[] = {
      {{Kind::Count, 100}, "milestone.checked-100", "100 emails checked", "100 emails checked on this computer"},
      {{Kind::Count, 1000}, "milestone.checked-1000", "1,000 emails checked", "1,000 emails checked on this computer"},
      {{Kind::Count, 50000}, "milestone.checked-50000", "50,000 emails checked",
       "50,000 emails checked on this computer"},
      {{Kind::FirstFlagged, 0}, "milestone.first-orvik", "First orvik caught", "First orvik caught"},
      {{Kind::Days, 0}, "milestone.days-30", "30 days of protected mail", "30 days of protected mail"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(milestone_key(c.m), c.key);
    EXPECT_EQ(milestone_title(c.m), c.title);
    EXPECT_EQ(milestone_text(c.m), c.text);
  }
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
}

// The first bundle version ever used is recorded and never announced; each later version is
// announced on the first call only. bundle_seen_at gives when the current version was first seen,
// here ten seconds later. The announcement is remembered in the store, so a restart does not
// repeat it, and going back to the first version announces nothing.
TEST_F(Milestones, TheFirstModelIsNeverAnnouncedAndEachLaterVersionOnce) {
  EXPECT_EQ(bundle_seen_at(st()), std::nullopt);
  EXPECT_EQ(model_toast_due(st()), std::nullopt);
  use_model({.bundle_version = "v1"});
  EXPECT_EQ(model_toast_due(st()), std::nullopt);
  EXPECT_EQ(setting("bundle.first_version"), "v1");
  EXPECT_EQ(setting("bundle_seen.v1"), std::to_string(NOW));

  wall_.advance(10);
  use_model({.bundle_version = "v2"});
  EXPECT_EQ(model_toast_due(st()), "v2");
  EXPECT_EQ(model_toast_due(st()), std::nullopt);
  EXPECT_EQ(bundle_seen_at(st()), NOW + 10);

  build();  // a restart over the same store
  use_model({.bundle_version = "v2"});
  EXPECT_EQ(model_toast_due(st()), std::nullopt);
  use_model({.bundle_version = "v1"});
  EXPECT_EQ(model_toast_due(st()), std::nullopt);
}

}  // namespace
}  // namespace api::state::testing
