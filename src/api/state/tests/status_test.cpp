// The status snapshot, the model information and the host name.
#include <gtest/gtest.h>

#include "api/state/status.h"
#include "store/scans.h"
#include "store/settings.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::state::testing {
namespace {

// Adds email(), which records one scan of the message with this hash at this time. The scan id
// includes both, so repeated calls with one hash give several scans of the same message.
class Status : public StateTest {
 protected:
  void email(const std::string& hash, int64_t ts, const std::string& label = "safe") {
    store::ScanRow row;
    row.scan_id = "id-" + hash + "-" + std::to_string(ts);
    row.message_hash = hash;
    row.cache_key = "k" + hash;
    row.ts_unix = ts;
    row.label = label;
    ASSERT_TRUE(store::record_scan(*st().store, row, "{}"));
  }
};

// An empty store gives zero counts, a first milestone of 100, no pause and no site checks,
// compared as exact JSON text.
TEST_F(Status, AnEmptyStore) {
  auto snapshot = status_snapshot(st());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(core::json::write(*snapshot),
            R"({"milestone":{"checked":0,"next":100},"paused_until":null,)"
            R"("sites":{"gmail":null,"outlook-web":null},"today":{"checked":0,"flagged":0}})");
}

// Today's count takes messages whose first scan falls today: "a" was first seen yesterday and is
// left out, while "b" counts once despite two scans. Flagged counts "b" as dangerous. The
// milestone counts all three distinct messages. A pause ending exactly now is shown as null.
TEST_F(Status, CountsTodaysEmailsOnceAndReportsThePause) {
  const int64_t today = utc_day_start(static_cast<int64_t>(T0));
  email("a", today - 10);             // first seen yesterday
  email("a", today + 10);             // scanned again today: not today's
  email("b", today + 20, "dangerous");
  email("b", today + 30, "dangerous");
  email("c", today + 40);
  st().paused_until = T0;
  auto snapshot = status_snapshot(st());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["today"], (core::json::Value{{"checked", 2}, {"flagged", 1}}));
  EXPECT_EQ((*snapshot)["milestone"]["checked"], 3);
  EXPECT_TRUE((*snapshot)["paused_until"].is_null());
  pause(st());
  EXPECT_EQ((*status_snapshot(st()))["paused_until"], T0 + 3600);
}

// Milestones run 100, 500 and on up to 50 000. A total at or beyond 50 000 has no next milestone.
TEST(NextCountMilestone, TheFirstAboveTheTotal) {
  const std::pair<uint64_t, std::optional<uint64_t>> cases[] = {
      {0, 100}, {99, 100}, {100, 500}, {49'999, 50'000}, {50'000, std::nullopt}, {80'000, std::nullopt}};
  for (auto [total, next] : cases) EXPECT_EQ(next_count_milestone(total), next) << total;
}

// Without the emails table the count query fails, and the snapshot reports the failure rather than
// zeros.
TEST_F(Status, AFailedStoreQueryFailsTheSnapshot) {
  store::testing::raw_exec(db_path(), "DROP TABLE emails");
  EXPECT_FALSE(status_snapshot(st()));
}

// "since" is the wall-clock time a bundle version was first seen, kept in the store setting
// bundle.first_version. Advancing the clock later leaves it unchanged.
TEST_F(Status, ModelInformationRecordsTheFirstSightOfAVersion) {
  EXPECT_EQ(model_info(st()), std::nullopt);
  EXPECT_EQ(*store::get_setting(*st().store, "bundle.first_version"), std::nullopt);
  use_model({.bundle_version = "2026.1"});
  EXPECT_EQ(model_info(st()), (ModelInfo{"orviknet", "2026.1", static_cast<int64_t>(T0)}));
  wall_.advance(100);
  EXPECT_EQ(model_info(st())->since, static_cast<int64_t>(T0));
}

// The system name is used unless it is empty or only whitespace; otherwise the environment value,
// and "unknown" when that is absent or invalid UTF-8. Control characters (tab, DEL) are dropped,
// edge spaces are kept, invalid bytes become U+FFFD, and the name is cut to 255 characters.
TEST(HostName, FromTheSystemElseTheEnvironmentWithoutControls) {
  struct Case {
    std::string system;
    const char* env;
    std::string expected;
  };
  const Case cases[] = {
      {"desk-1", "other", "desk-1"},
      {"", "from-env", "from-env"},
      {" \t", "from-env", "from-env"},
      {"", nullptr, "unknown"},
      {"", "bad\xff", "unknown"},
      {"desk\t1\x7f", nullptr, "desk1"},
      {" desk ", nullptr, " desk "},
      {"bad\xff", nullptr, "bad\xEF\xBF\xBD"},
      {std::string(300, 'a'), nullptr, std::string(255, 'a')},
  };
  for (const Case& c : cases) {
    const HostInfo info = host_info_from(c.system, c.env);
    EXPECT_EQ(info.hostname, c.expected) << c.system;
    EXPECT_EQ(info.os, "linux");
  }
  // Characters, not bytes, are counted.
  std::string wide;
  // 300 two-byte characters are cut to 255 characters, which is 510 bytes.
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(host_info_from(wide, nullptr).hostname.size(), 255u * 2);
  EXPECT_FALSE(host_name().hostname.empty());
}

}  // namespace
}  // namespace api::state::testing
