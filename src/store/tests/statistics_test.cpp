/*
 * Checks the store's statistics queries, each test on a fresh store. Rows go in through
 * record_scan via record, or by raw SQL into emails and scans when a test needs exact first times,
 * row order or total_ms values. An e-mail is an account and message pair, and the expectations
 * count it by its latest label and its earliest time.
 */
#include <gtest/gtest.h>

#include "store/scans.h"
#include "store/statistics.h"
#include "store_fixture.h"

namespace store {
namespace {

using testing::raw_exec;

class StatisticsTest : public testing::StoreTest {
 protected:
  // Stores one scan with fixed values for the columns these tests never vary. The trigger defaults
  // to "open", and a failed record_scan fails the test at once.
  void record(std::string id, std::string account, std::string message, int64_t ts, std::string label,
              std::string provider = "", std::optional<uint32_t> total_ms = std::nullopt, std::string trigger = "open") {
    ScanRow r;
    r.scan_id = std::move(id);
    r.account_hash = std::move(account);
    r.message_hash = std::move(message);
    r.cache_key = "c";
    r.ts_unix = ts;
    r.sender_domain = "d";
    r.label = std::move(label);
    r.type_label = "t";
    r.bundle_version = "1";
    r.provider = std::move(provider);
    r.total_ms = total_ms;
    r.scan_trigger = std::move(trigger);
    auto res = record_scan(s(), r, "{}");
    ASSERT_TRUE(res) << res.error().message();
  }
  // Writes an emails row directly, with first_ts in both time columns. The values are spliced into
  // the SQL as they are, so none may hold a single quote.
  void email(const std::string& account, const std::string& message, int64_t first_ts, const std::string& label) {
    raw_exec(path(), "INSERT INTO emails VALUES ('" + account + "', '" + message + "', " + std::to_string(first_ts) +
                         ", " + std::to_string(first_ts) + ", '" + label + "')");
  }
};

// Every query succeeds on an empty store with none, zero or empty, and fifteen boundaries give
// fourteen zero day counts.
TEST_F(StatisticsTest, EmptyStore) {
  EXPECT_EQ(*oldest_scan_ts(s()), std::nullopt);
  EXPECT_EQ(*first_flagged_ts(s()), std::nullopt);
  EXPECT_EQ(*trigger_time_range(s(), "list"), std::nullopt);
  EXPECT_EQ(*label_totals(s()), LabelTotals{});
  EXPECT_EQ(*emails_since(s(), 0), DayCount{});
  EXPECT_EQ(*flagged_in_first(s(), 10), 0u);
  EXPECT_EQ(*recent_total_ms(s(), 200), std::nullopt);
  EXPECT_TRUE(provider_stats(s())->empty());
  std::vector<int64_t> bounds;
  for (int i = 0; i < 15; ++i) bounds.push_back(i * 86'400);
  EXPECT_EQ(*email_day_counts(s(), bounds), std::vector<DayCount>(14));
  EXPECT_EQ(*email_ts_at(s(), 1), std::nullopt);
}

// a/m1 ends safe at 20, so the first still-flagged time is a/m2's 30. emails_since(30) includes
// 30: a/m2, b/m1 and b/m4, two of them flagged. Each trigger range runs from that trigger's
// earliest scan time to its latest.
TEST_F(StatisticsTest, TotalsFollowTheLatestLabel) {
  record("1", "a", "m1", 10, "dangerous");
  record("2", "a", "m1", 20, "safe");  // no longer flagged anywhere
  record("3", "a", "m2", 30, "suspicious");
  record("4", "b", "m1", 40, "dangerous");
  record("5", "b", "m3", 5, "safe", "", std::nullopt, "list");
  record("6", "b", "m4", 50, "safe", "", std::nullopt, "list");
  EXPECT_EQ(*label_totals(s()), (LabelTotals{5, 2, 3, 1, 1}));
  EXPECT_EQ(*oldest_scan_ts(s()), 5);
  EXPECT_EQ(*first_flagged_ts(s()), 30);
  EXPECT_EQ(*trigger_time_range(s(), "list"), std::make_pair(int64_t{5}, int64_t{50}));
  EXPECT_EQ(*trigger_time_range(s(), "open"), std::make_pair(int64_t{10}, int64_t{40}));
  EXPECT_EQ(*emails_since(s(), 30), (DayCount{3, 2}));
  // First e-mails in order: b/m3 (5), a/m1 (10), a/m2 (30), b/m1 (40), b/m4 (50).
  EXPECT_EQ(*flagged_in_first(s(), 2), 0u);
  EXPECT_EQ(*flagged_in_first(s(), 3), 1u);
  EXPECT_EQ(*flagged_in_first(s(), UINT64_MAX), 2u);
}

// email_ts_at counts from 1 in time order, with ties broken by account then message. Positions of
// 0, below 0 or past the end give none.
TEST_F(StatisticsTest, NthEmailOrder) {
  email("b", "m", 100, "safe");
  email("a", "z", 100, "safe");
  email("a", "y", 100, "dangerous");
  email("c", "c", 50, "safe");
  EXPECT_EQ(*email_ts_at(s(), 0), std::nullopt);
  EXPECT_EQ(*email_ts_at(s(), 1), 50);
  EXPECT_EQ(*email_ts_at(s(), 4), 100);
  EXPECT_EQ(*email_ts_at(s(), 5), std::nullopt);
  EXPECT_EQ(*email_ts_at(s(), -1), std::nullopt);
  // Among equal times a/y comes before a/z and b/m.
  EXPECT_EQ(*flagged_in_first(s(), 2), 1u);
}

// Each case adds an untimed row that stays out of the median. An even count averages the middle
// two: 20 and 30 give 25. With n=4 the oldest value, 1000, drops out. A median of -6 comes out as
// 0, and one above the uint32 range gives none, as does n=0.
TEST_F(StatisticsTest, MedianOfTheLatestTimedScans) {
  struct Case {
    std::vector<int64_t> values;  // oldest first
    uint64_t n;
    std::optional<uint32_t> want;
  };
  std::vector<Case> cases = {
      {{30, 10, 20}, 200, 20u},
      {{10, 20, 30, 41}, 200, 25u},
      {{7}, 200, 7u},
      {{1000, 10, 20, 30, 41}, 4, 25u},  // only the latest four
      {{-5, -7}, 200, 0u},
      {{4'294'967'295, 4'294'967'295}, 200, 4'294'967'295u},
      {{4'294'967'295, 4'294'967'297}, 200, std::nullopt},
      {{INT64_MAX, INT64_MAX}, 200, std::nullopt},
      {{10}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    raw_exec(path(), "DELETE FROM scans");
    raw_exec(path(),
             "INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_domain, label, "
             "malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation, total_ms) "
             "VALUES ('untimed', 'm', 'c', 'a', 999999, 'd', 'safe', 0, 't', '[]', 0, '1', X'', NULL)");
    for (size_t i = 0; i < c.values.size(); ++i) {
      // Equal times: the row identifier orders them.
      raw_exec(path(),
               "INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_domain, label, "
               "malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation, total_ms) "
               "VALUES ('s" + std::to_string(i) + "', 'm', 'c', 'a', " + std::to_string(i / 2) +
                   ", 'd', 'safe', 0, 't', '[]', 0, '1', X'', " + std::to_string(c.values[i]) + ")");
    }
    EXPECT_EQ(*recent_total_ms(s(), c.n), c.want) << ::testing::PrintToString(c.values) << " n=" << c.n;
  }
}

// The expected tuples fit three counts per provider: its distinct e-mails, those whose latest
// label from any provider is flagged, and its latest scan time. Outlook-web counts a/m1 as
// flagged, though it saw it as safe, because gmail later marked it dangerous.
TEST_F(StatisticsTest, ProviderTable) {
  record("1", "a", "m1", 10, "safe", "gmail");
  record("2", "a", "m1", 20, "dangerous", "gmail");
  record("3", "a", "m1", 15, "safe", "outlook-web");  // same e-mail, second provider
  record("4", "a", "m2", 30, "suspicious", "outlook-web");
  record("5", "b", "m1", 40, "safe", "");  // no provider: left out
  auto stats = provider_stats(s());
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (std::vector<ProviderStat>{{"gmail", 1, 1, 20}, {"outlook-web", 2, 2, 30}}));
}

// Days are half-open, [bounds[i], bounds[i+1]). E-mails just before the first boundary or exactly
// on the last fall outside, and one exactly on bounds[4] lands in day 4.
TEST_F(StatisticsTest, DayBuckets) {
  std::vector<int64_t> bounds;
  for (int i = 0; i < 15; ++i) bounds.push_back(1'000'000 + i * 86'400);
  email("a", "before", bounds[0] - 1, "dangerous");
  email("a", "start", bounds[0], "dangerous");
  email("a", "mid", bounds[3] + 5, "safe");
  email("a", "edge", bounds[4], "suspicious");
  email("a", "last-day", bounds[14] - 1, "safe");
  email("a", "end", bounds[14], "dangerous");
  auto days = email_day_counts(s(), bounds);
  ASSERT_TRUE(days);
  std::vector<DayCount> want(14);
  want[0] = {1, 1};
  want[3] = {1, 0};
  want[4] = {1, 1};
  want[13] = {1, 0};
  EXPECT_EQ(*days, want);
  EXPECT_TRUE(email_day_counts(s(), {bounds[0]})->empty());
  EXPECT_TRUE(email_day_counts(s(), {})->empty());
  // Repeated boundaries: an e-mail goes to the last interval that starts at or before it.
  EXPECT_EQ(*email_day_counts(s(), {bounds[0], bounds[0], bounds[1]}), (std::vector<DayCount>{{0, 0}, {1, 1}}));
}

}  // namespace
}  // namespace store
