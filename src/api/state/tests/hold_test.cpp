// The ring of messages held for reporting: its count, byte and age limits.
#include <gtest/gtest.h>

#include "api/state/hold.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::state::testing {
namespace {

using std::chrono::seconds;

// The payload is `bytes` copies of 'x', shared so a reader can keep it past eviction.
HeldMessage entry(const std::string& id, core::Instant at, size_t bytes = 10) {
  return HeldMessage{id, at, std::make_shared<const std::string>(bytes, 'x')};
}

std::vector<std::string> ids(const HoldRing& ring) {
  std::vector<std::string> out;
  for (const auto& m : ring) out.push_back(m.scan_id);
  return out;
}

// Holding 33 entries with HELD_MESSAGES_MAX at 32 evicts only the oldest, s0.
TEST(HoldRing, KeepsTheNewest32) {
  HoldRing ring;
  const core::Instant t0{seconds(100)};
  for (int i = 0; i < 33; ++i) hold_in_ring(ring, entry("s" + std::to_string(i), t0), t0);
  ASSERT_EQ(ring.size(), HELD_MESSAGES_MAX);
  EXPECT_EQ(ring.front().scan_id, "s1");
  EXPECT_EQ(ring.back().scan_id, "s32");
}

// At 5 MiB each, 13 entries make 65 MiB, over 64, so s0 goes and 12 remain (60 MiB).
TEST(HoldRing, KeepsWithin64MiB) {
  HoldRing ring;
  const core::Instant t0{seconds(100)};
  for (int i = 0; i < 13; ++i) hold_in_ring(ring, entry("s" + std::to_string(i), t0, 5 << 20), t0);
  EXPECT_EQ(ring.size(), 12u);
  EXPECT_EQ(ring.front().scan_id, "s1");
  // One message larger than the whole limit is not kept either.
  hold_in_ring(ring, entry("huge", t0, HELD_BYTES_MAX + 1), t0);
  EXPECT_TRUE(ring.empty());
}

TEST(HoldRing, AnEntryLives1800WholeSeconds) {
  const core::Instant t0{seconds(100)};
  struct Case {
    std::chrono::milliseconds age;
    bool alive;
  };
  // Entries expire at 1800 whole seconds: 1,799,999 ms is still alive. A negative age, where the
  // clock is before held_at, keeps the entry.
  for (const Case& c : {Case{seconds(1799), true}, Case{std::chrono::milliseconds(1'799'999), true},
                        Case{seconds(1800), false}, Case{-seconds(5), true}}) {
    HoldRing ring{entry("a", t0)};
    drop_expired(ring, t0 + c.age);
    EXPECT_EQ(ring.size(), c.alive ? 1u : 0u) << c.age.count();
  }
}

TEST(HoldRing, ANewHoldReplacesTheSameIdentifierAndDropsTheExpired) {
  const core::Instant t0{seconds(100)};
  HoldRing ring{entry("old", t0), entry("a", t0 + seconds(1000)), entry("b", t0 + seconds(1000))};
  // Reaching age 1800 drops "old". The repeated "a" replaces the earlier one and moves behind "b"
  // with the new time.
  hold_in_ring(ring, entry("a", t0 + seconds(1800)), t0 + seconds(1800));
  EXPECT_EQ(ids(ring), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ring.back().held_at, t0 + seconds(1800));
}

class Held : public StateTest {
 protected:
  // A company policy reporting metadata and reports is what turns holding on in these tests.
  void SetUp() override {
    StateTest::SetUp();
    policy::Policy p;
    p.mode = policy::PolicyMode::Company;
    p.console_url = "https://console.example.com";
    p.reporting = policy::ReportingLevel::MetadataAndReports;
    ASSERT_TRUE(set_policy(st(), p));
  }
};

TEST_F(Held, GivesTheBytesUntilTheyExpireAndKeepsThemForAReport) {
  hold_message(st(), "raw bytes", {{"scan_id", "s1"}});
  auto first = held_message(st(), "s1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "raw bytes");
  EXPECT_NE(held_message(st(), "s1"), nullptr);
  // Identifiers match case-sensitively.
  EXPECT_EQ(held_message(st(), "S1"), nullptr);
  // Expiry follows the injected monotonic clock, not the wall clock.
  mono_.advance(seconds(1799));
  EXPECT_NE(held_message(st(), "s1"), nullptr);
  mono_.advance(seconds(1));
  EXPECT_EQ(held_message(st(), "s1"), nullptr);
  // A report still sending keeps its bytes after the ring let go.
  EXPECT_EQ(*first, "raw bytes");
}

TEST_F(Held, AResultWithoutAStringIdentifierHoldsNothing) {
  // A null result, a numeric scan_id, an array or a missing key each hold nothing.
  for (const core::json::Value& result : {core::json::Value(), core::json::Value{{"scan_id", 5}},
                                          core::json::Value::array({"s1"}), core::json::Value{{"other", "s1"}}}) {
    hold_message(st(), "raw", result);
  }
  EXPECT_TRUE(st().held.lock().value()->empty());
}

TEST_F(Held, NothingIsHeldUnderOtherPolicies) {
  // Reporting Off and Metadata-only both leave held_message empty after a hold.
  for (auto level : {policy::ReportingLevel::Off, policy::ReportingLevel::Metadata}) {
    policy::Policy p = policy(st());
    p.reporting = level;
    ASSERT_TRUE(set_policy(st(), p));
    hold_message(st(), "raw", {{"scan_id", "s1"}});
    EXPECT_EQ(held_message(st(), "s1"), nullptr);
  }
}

}  // namespace
}  // namespace api::state::testing
