// The label totals, the provider table and the trigger time range read
// counter tables and indexes that triggers keep. Each test drives a store
// through writes of every kind (recorded scans, replaced scans, raw deletes
// and updates, rows without their counterpart, an older file without the
// counters) and compares after every step with the plain SQL that reads the
// base tables directly.
#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "store/scans.h"
#include "store/statistics.h"
#include "store_fixture.h"

namespace store {
namespace {

using testing::raw_exec;
using testing::raw_rows;

// The statements over the base tables that the counters must always agree with.
constexpr const char* LABEL_TOTALS_SQL =
    "SELECT COUNT(*), COALESCE(SUM(label != 'safe'), 0), COALESCE(SUM(label = 'safe'), 0), "
    "COALESCE(SUM(label = 'suspicious'), 0), COALESCE(SUM(label = 'dangerous'), 0) FROM emails";
constexpr const char* TRIGGER_TIME_RANGE_SQL = "SELECT MIN(ts_unix), MAX(ts_unix) FROM scans WHERE scan_trigger = ";
constexpr const char* PROVIDER_STATS_SQL =
    "SELECT g.provider, COUNT(*), COALESCE(SUM(e.label != 'safe'), 0), MAX(g.last_ts) FROM ("
    "SELECT provider, account_hash, message_hash, MAX(ts_unix) AS last_ts FROM scans "
    "WHERE provider != '' GROUP BY provider, account_hash, message_hash) AS g "
    "JOIN emails AS e ON e.account_hash = g.account_hash AND e.message_hash = g.message_hash "
    "GROUP BY g.provider ORDER BY g.provider";
const char* const TRIGGERS[] = {"list", "open", "", "never-used"};

struct Record {
  std::string id, account, message;
  int64_t ts;
  std::string label, provider = "", trigger = "open";
};
struct Sql {
  std::string text;  // run on a connection of its own
};
using Step = std::variant<Record, Sql>;

class StatisticsCountersTest : public testing::StoreTest {
 protected:
  void reopen_empty() {
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path().string() + suffix);
    reopen();
  }

  void apply(const Step& step) {
    if (const auto* r = std::get_if<Record>(&step)) {
      ScanRow row;
      row.scan_id = r->id;
      row.account_hash = r->account;
      row.message_hash = r->message;
      row.cache_key = "c";
      row.ts_unix = r->ts;
      row.sender_domain = "d";
      row.label = r->label;
      row.type_label = "t";
      row.bundle_version = "1";
      row.provider = r->provider;
      row.scan_trigger = r->trigger;
      auto res = record_scan(s(), row, "{}");
      ASSERT_TRUE(res) << res.error().message();
    } else {
      raw_exec(path(), std::get<Sql>(step).text);
    }
  }

  // Every difference between the store's answers and the plain statements.
  void expect_same(const std::string& where) {
    auto totals = label_totals(s());
    ASSERT_TRUE(totals) << totals.error().message();
    EXPECT_EQ(raw_rows(path(), LABEL_TOTALS_SQL),
              std::vector<std::string>{std::to_string(totals->all) + "|" + std::to_string(totals->not_safe) + "|" +
                                       std::to_string(totals->safe) + "|" + std::to_string(totals->suspicious) +
                                       "|" + std::to_string(totals->dangerous)})
        << where;

    auto providers = provider_stats(s());
    ASSERT_TRUE(providers) << providers.error().message();
    std::vector<std::string> got;
    for (const auto& p : *providers)
      got.push_back(p.provider + "|" + std::to_string(p.emails) + "|" + std::to_string(p.flagged) + "|" +
                    std::to_string(p.last_ts));
    EXPECT_EQ(raw_rows(path(), PROVIDER_STATS_SQL), got) << where;

    for (const char* trigger : TRIGGERS) {
      auto range = trigger_time_range(s(), trigger);
      ASSERT_TRUE(range) << range.error().message();
      auto want = raw_rows(path(), std::string(TRIGGER_TIME_RANGE_SQL) + "'" + trigger + "'");
      ASSERT_EQ(want.size(), 1u);
      std::string have = *range ? std::to_string((*range)->first) + "|" + std::to_string((*range)->second)
                                : std::string("NULL|NULL");
      EXPECT_EQ(want[0], have) << where << " trigger '" << trigger << "'";
    }
  }

  void run(const std::vector<Step>& steps, const std::string& name) {
    expect_same(name + " before any step");
    for (size_t i = 0; i < steps.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(apply(steps[i]));
      expect_same(name + " after step " + std::to_string(i));
    }
  }
};

TEST_F(StatisticsCountersTest, AgreeWithThePlainStatementsAfterEveryWrite) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"empty store", {}},
      {"days, providers and labels",
       {
           Record{"1", "a", "m1", 10, "dangerous", "gmail", "list"},
           Record{"2", "a", "m1", 86'410, "safe", "gmail"},             // relabelled: no longer flagged
           Record{"3", "a", "m1", 86'420, "suspicious", "outlook-web"},  // second provider, flagged again
           Record{"4", "a", "m1", 5, "dangerous", "eml"},               // older scan keeps the label
           Record{"5", "b", "m1", 172'800, "safe", ""},                 // same message, other account
           Record{"6", "b", "m2", 172'900, "suspicious", "", "list"},
           Record{"7", "b", "m3", 259'200, "dangerous", "gmail"},
           Record{"8", "b", "m3", 259'200, "safe", "gmail"},  // equal time: the later one wins
           Record{"9", "c", "m4", 40, "unknown", "test"},     // a label of no known kind
       }},
      {"a scan recorded again under its scan_id replaces the old row",
       {
           Record{"x", "a", "m1", 10, "dangerous", "gmail"},
           Record{"x", "a", "m1", 20, "dangerous", "eml"},    // gmail loses the e-mail
           Record{"x", "a", "m2", 30, "safe", "eml"},         // eml moves to m2; m1 keeps its row
           Record{"x", "a", "m2", 40, "safe", ""},            // no provider any more
           Record{"y", "a", "m2", 50, "suspicious", "eml", "list"},
       }},
      {"deletes",
       {
           Record{"1", "a", "m1", 10, "dangerous", "gmail", "list"},
           Record{"2", "a", "m1", 20, "safe", "gmail"},
           Record{"3", "a", "m2", 30, "suspicious", "gmail", "list"},
           Record{"4", "b", "m2", 40, "safe", "eml"},
           Sql{"DELETE FROM scans WHERE scan_id = '2'"},  // m1 still has a gmail scan
           Sql{"DELETE FROM scans WHERE scan_id = '1'"},  // now it has none
           Sql{"DELETE FROM emails WHERE account_hash = 'a' AND message_hash = 'm2'"},
           Sql{"DELETE FROM scans WHERE scan_id = '3'"},  // a scan whose e-mail is gone
           Sql{"DELETE FROM emails"},
           Sql{"DELETE FROM scans"},
           Record{"5", "b", "m2", 50, "dangerous", "eml"},
       }},
      {"updates",
       {
           Record{"1", "a", "m1", 10, "dangerous", "gmail", "list"},
           Record{"2", "a", "m2", 20, "safe", "gmail"},
           Record{"3", "b", "m1", 30, "safe", "eml"},
           Sql{"UPDATE scans SET provider = 'eml' WHERE scan_id = '1'"},
           Sql{"UPDATE scans SET provider = '' WHERE scan_id = '2'"},
           Sql{"UPDATE scans SET account_hash = 'b', ts_unix = 5 WHERE scan_id = '1'"},
           Sql{"UPDATE scans SET scan_trigger = 'list', ts_unix = 99 WHERE scan_id = '3'"},
           Sql{"UPDATE emails SET label = 'suspicious' WHERE message_hash = 'm2'"},
           Sql{"UPDATE emails SET label = 'dangerous' WHERE message_hash = 'm2'"},  // flagged either way
           Sql{"UPDATE emails SET label = 'safe'"},
           Sql{"UPDATE emails SET message_hash = 'm9' WHERE account_hash = 'b' AND message_hash = 'm1'"},
           Sql{"UPDATE scans SET message_hash = 'm9' WHERE account_hash = 'b'"},
           Sql{"UPDATE scans SET provider = 'gmail'"},  // many rows of one e-mail in one statement
       }},
      {"rows without their counterpart",
       {
           // A scan without its e-mail row, as an older file may hold.
           Sql{"INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_domain, label, "
               "malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation, provider) "
               "VALUES ('o', 'm1', 'c', 'a', 500, 'd', 'dangerous', 0, 't', '[]', 0, '1', X'', 'gmail')"},
           Record{"1", "a", "m2", 10, "safe", "gmail"},
           // An e-mail without scans.
           Sql{"INSERT INTO emails VALUES ('z', 'mz', 1, 1, 'dangerous')"},
           // The missing row arrives: the older scan now counts, also for the latest time.
           Sql{"INSERT INTO emails VALUES ('a', 'm1', 500, 500, 'dangerous')"},
           Sql{"INSERT OR IGNORE INTO emails VALUES ('a', 'm1', 1, 1, 'safe')"},
       }},
  };
  for (const auto& c : cases) {
    reopen_empty();
    run(c.steps, c.name);
  }
}

TEST_F(StatisticsCountersTest, AgreeOverARandomHistory) {
  std::mt19937 rng(20261217);
  auto pick = [&](std::initializer_list<const char*> from) {
    return std::string(*(from.begin() + std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)));
  };
  auto num = [&](int n) { return std::to_string(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  for (int i = 0; i < 300; ++i) {
    Step step;
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
      case 0:
        step = Sql{"DELETE FROM scans WHERE scan_id = 's" + num(12) + "'"};
        break;
      case 1:
        step = Sql{"DELETE FROM emails WHERE message_hash = 'm" + num(4) + "'"};
        break;
      case 2:
        step = Sql{"UPDATE emails SET label = '" + pick({"safe", "suspicious", "dangerous"}) +
                   "' WHERE account_hash = '" + pick({"a", "b"}) + "'"};
        break;
      case 3:
        step = Sql{"UPDATE scans SET provider = '" + pick({"", "gmail", "eml"}) + "' WHERE scan_id = 's" + num(12) +
                   "'"};
        break;
      default:
        step = Record{"s" + num(12), pick({"a", "b"}), "m" + num(4), std::stoll(num(5)) * 86'400 + std::stoll(num(3)),
                      pick({"safe", "suspicious", "dangerous"}), pick({"", "gmail", "eml", "outlook-web"}),
                      pick({"list", "open"})};
    }
    ASSERT_NO_FATAL_FAILURE(apply(step));
    expect_same("random step " + std::to_string(i));
    if (HasFailure()) return;
  }
}

TEST_F(StatisticsCountersTest, AStoreWithoutCountersIsFilledOnceOnOpening) {
  run({Record{"1", "a", "m1", 10, "dangerous", "gmail", "list"}, Record{"2", "a", "m2", 20, "safe", "eml"},
       Record{"3", "b", "m1", 30, "suspicious", "gmail"}},
      "before");
  // A store of the earlier layout, which then gains rows that no trigger sees.
  store_.reset();
  raw_exec(path(),
           "DROP TABLE email_label_counts; DROP TABLE provider_counts; DROP TRIGGER emails_counts_insert; "
           "DROP TRIGGER emails_counts_delete; DROP TRIGGER emails_counts_relabel; DROP TRIGGER emails_counts_update; "
           "DROP TRIGGER scans_counts_insert; DROP TRIGGER scans_counts_delete; DROP TRIGGER scans_counts_update; "
           "DROP INDEX scans_by_provider_time; DROP INDEX scans_by_trigger;"
           "UPDATE emails SET label = 'safe' WHERE account_hash = 'b';"
           "INSERT INTO emails VALUES ('c', 'm3', 40, 40, 'dangerous');"
           "INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_domain, label, "
           "malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation, provider) "
           "VALUES ('4', 'm3', 'c', 'c', 40, 'd', 'dangerous', 0, 't', '[]', 0, '1', X'', 'eml')");
  reopen();
  expect_same("after the fill");
  std::string filled = testing::dump(path());
  reopen();
  EXPECT_EQ(testing::dump(path()), filled);
  run({Record{"5", "c", "m3", 50, "safe", "gmail"}, Sql{"DELETE FROM scans WHERE scan_id = '1'"}}, "after");

  // Dropping `emails` takes its triggers along; opening rebuilds the whole set.
  store_.reset();
  raw_exec(path(), "DROP TABLE emails");
  reopen();
  expect_same("after emails was rebuilt");
  EXPECT_NE(label_totals(s())->all, 0u);
  run({Record{"6", "a", "m1", 60, "safe", "gmail"}}, "rebuilt");
}

}  // namespace
}  // namespace store
