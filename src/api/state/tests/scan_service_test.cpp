// The scan service: the order of its gates and steps, the sender lists, the
// cache, what is stored, the hold step, the admission gate and the store-less scan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/state/scan_service.h"
#include "core/json.h"
#include "store/records.h"
#include "store/scans.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::state::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using store::testing::raw_exec;
using store::testing::raw_rows;

// The fixture scans with trigger "open" and provider "test". scan_ok gives the answer as compact
// JSON, or an empty string on failure. list stores the address's keyed hash, not the address
// itself.
class ScanService : public StateTest {
 protected:
  ScanOutcome scan(const std::string& raw, const std::string& account = "acct") {
    return run_scan(st(), raw, account, "open", "test");
  }
  std::string scan_ok(const std::string& raw, const std::string& account = "acct") {
    auto r = scan(raw, account);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? core::json::write(*r) : std::string();
  }
  size_t rows() { return std::stoul(raw_rows(db_path(), "SELECT COUNT(*) FROM scans").at(0)); }
  void list(store::SenderList which, const std::string& addr) {
    ASSERT_TRUE(store::add_to_list(*st().store, which, store::keyed_hash(*st().store, addr)));
  }
  std::vector<std::string> reason_codes(const core::json::Value& v) {
    std::vector<std::string> out;
    for (const auto& r : v["reasons"]) out.push_back(r["code"]);
    return out;
  }
};

// The pause is checked before the model: with no model the error is still Paused. It ends at
// exactly paused_until.
TEST_F(ScanService, PauseIsCheckedBeforeTheModel) {
  st().paused_until = T0 + 10;
  auto r = scan(message());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ScanError::Kind::Paused);
  EXPECT_EQ(r.error().message(), "scanning paused");
  use_model();
  EXPECT_EQ(scan(message()).error().kind, ScanError::Kind::Paused);
  wall_.set(T0 + 10);
  EXPECT_TRUE(scan(message()));
}

// A block entry wins over an allow entry, whether each comes from the store (by address hash) or
// from the policy (by domain).
TEST_F(ScanService, ListsDecideBlockFirst) {
  struct Case {
    const char* name;
    std::optional<store::SenderList> store_list;
    const char* policy_allow;
    const char* policy_block;
    const char* expected_reason;  // empty: neither list reason
  };
  const Case cases[] = {
      {"store block, policy allow", store::SenderList::Block, "example.org", nullptr, "BLOCKLISTED_SENDER"},
      {"store allow, policy block", store::SenderList::Allow, nullptr, "example.org", "BLOCKLISTED_SENDER"},
      {"store allow", store::SenderList::Allow, nullptr, nullptr, "ALLOWLISTED_SENDER"},
      {"policy allow", std::nullopt, "example.org", nullptr, "ALLOWLISTED_SENDER"},
      {"no list", std::nullopt, nullptr, nullptr, ""},
  };
  use_model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // fresh() clears the store, so the model is installed again for each case.
    use_model();
    policy::Policy p;
    if (c.policy_allow) p.allow_senders = {c.policy_allow};
    if (c.policy_block) p.block_senders = {c.policy_block};
    ASSERT_TRUE(set_policy(st(), p));
    if (c.store_list) list(*c.store_list, "ann@example.org");
    auto r = scan(message("Ann <ann@example.org>", "spf=pass dkim=pass dmarc=pass"));
    ASSERT_TRUE(r);
    const auto codes = reason_codes(*r);
    for (const char* code : {"BLOCKLISTED_SENDER", "ALLOWLISTED_SENDER"}) {
      // The expected list reason appears exactly once and the other one never appears; "no list"
      // expects neither.
      EXPECT_EQ(std::count(codes.begin(), codes.end(), code), std::string(code) == c.expected_reason ? 1 : 0) << code;
    }
    if (std::string(c.expected_reason) == "BLOCKLISTED_SENDER") {
      EXPECT_EQ((*r)["verdict"]["label"], "dangerous");
    }
  }
}

// An answer exactly CACHE_MAX_AGE_SECS old is still served, byte for byte, and no new row is
// written.
TEST_F(ScanService, TheSameMessageWithinADayComesFromTheCacheUnchanged) {
  use_model();
  const std::string first = scan_ok(message());
  wall_.advance(CACHE_MAX_AGE_SECS);
  EXPECT_EQ(scan_ok(message()), first);
  EXPECT_EQ(rows(), 1u);
}

// Each change must cause a new scan, giving a different answer (at least a new scan id) and a
// second stored row.
TEST_F(ScanService, TheCacheMissesForAnotherAccountBundleTimeOrThreshold) {
  struct Case {
    const char* name;
    std::function<void()> change;
    // Only the account cases replace the default "acct"; the others change time, bundle or
    // thresholds instead.
    std::string account = "acct";
  };
  const Case cases[] = {
      {"another account", [] {}, "other"},
      {"no account", [] {}, ""},
      {"a day and a second later", [this] { wall_.advance(CACHE_MAX_AGE_SECS + 1); }},
      {"another bundle version", [this] { use_model({.bundle_version = "fake-2"}); }},
      {"the policy's thresholds", [this] {
         policy::Policy p;
         p.thresholds = infer::Thresholds{0.05, 0.5};
         ASSERT_TRUE(set_policy(st(), p));
       }},
      {"the bundle's thresholds", [this] { use_model({.thresholds = {0.05, 0.5}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    use_model();
    const std::string first = scan_ok(message());
    c.change();
    const std::string second = scan_ok(message(), c.account);
    EXPECT_NE(second, first);
    EXPECT_EQ(rows(), 2u);
  }
}

// 0.4 is "suspicious" under the default thresholds but "safe" under 0.5/0.9, so the earlier label
// must not be served.
TEST_F(ScanService, AThresholdChangeIsNotHiddenBehindAnEarlierVerdict) {
  use_model({.verdict = 0.4f});
  auto before = scan(message());
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["verdict"]["label"], "suspicious");
  policy::Policy p;
  p.thresholds = infer::Thresholds{0.5, 0.9};
  ASSERT_TRUE(set_policy(st(), p));
  auto after = scan(message());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["verdict"]["label"], "safe");
}

// A sender listed after the first scan gets a new scan under a second cache key, because the
// sender's list status is part of the key.
TEST_F(ScanService, AListedSenderSkipsTheCache) {
  use_model();
  const std::string first = scan_ok(message());
  wall_.advance(60);
  list(store::SenderList::Block, "ann@example.org");
  const std::string second = scan_ok(message());
  EXPECT_NE(second, first);
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(raw_rows(db_path(), "SELECT COUNT(DISTINCT cache_key) FROM scans").at(0), "2");
}

// An allow match is set aside when DMARC fails, or when SPF and DKIM both fail. One failure with
// DKIM passing, or no results at all, leaves it honoured.
TEST_F(ScanService, AnAllowMatchIsSetAsideWhenTheFromDomainFailedAuthentication) {
  struct Case {
    const char* auth;
    bool set_aside;
  };
  const Case cases[] = {
      {"", false},
      {"spf=pass dkim=pass dmarc=pass", false},
      {"spf=fail dkim=pass", false},
      {"dmarc=fail", true},
      {"spf=fail dkim=fail", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    fresh();
    use_model();
    state_log()->clear();
    policy::Policy p;
    p.allow_senders = {"example.org"};
    ASSERT_TRUE(set_policy(st(), p));
    list(store::SenderList::Allow, "ann@example.org");
    const std::string raw = message("Ann <ann@example.org>", c.auth);
    const std::string first = scan_ok(raw);
    const std::string second = scan_ok(raw);
    // A decided list skips the cache; a match set aside leaves the cache in play.
    EXPECT_EQ(first == second, c.set_aside);
    EXPECT_EQ(logged("set aside"), c.set_aside);
  }
}

TEST_F(ScanService, ABlockMatchStandsWhateverTheAuthentication) {
  use_model();
  list(store::SenderList::Block, "ann@example.org");
  auto r = scan(message("Ann <ann@example.org>", "dmarc=fail"));
  ASSERT_TRUE(r);
  EXPECT_THAT(reason_codes(*r), Contains("BLOCKLISTED_SENDER"));
}

// Tactics at or above one half are kept (0.5 and 0.7, not 0.49). The sender reference is the keyed
// hash of the lowercased bare address, the domain is lowercased, and the stored JSON equals the
// answer.
TEST_F(ScanService, StoresTheRowAsTheResultSays) {
  use_model({.tactic_probs = {0.5f, 0.49f, 0.7f}});
  auto r = run_scan(st(), message("\"Ann\" <Ann@Example.org>"), "acct", "list", "gmail");
  ASSERT_TRUE(r);
  auto stored = store::scan_by_id(*st().store, (*r)["scan_id"].get<std::string>());
  ASSERT_TRUE(stored && *stored);
  const store::ScanRow& row = (*stored)->row;
  EXPECT_EQ(row.message_hash, (*r)["message_hash"]);
  EXPECT_EQ(row.account_hash, "acct");
  EXPECT_EQ(row.ts_unix, static_cast<int64_t>(T0));
  EXPECT_EQ(row.sender_ref, store::keyed_hash(*st().store, "ann@example.org"));
  EXPECT_EQ(row.sender_domain, "example.org");
  EXPECT_EQ(row.label, "safe");
  EXPECT_EQ(row.tactics, (std::vector<std::string>{"urgency", "reward"}));
  EXPECT_EQ(row.bundle_version, "fake-1");
  EXPECT_EQ(row.scan_trigger, "list");
  EXPECT_EQ(row.provider, "gmail");
  EXPECT_TRUE(row.total_ms.has_value());
  EXPECT_EQ((*stored)->result_json, core::json::write(*r));
  EXPECT_EQ(raw_rows(db_path(), "SELECT COUNT(*) FROM sender_history").at(0), "1");
}

// A message with no From and an empty body is still scanned; its row has an empty sender reference
// and no history row is added.
TEST_F(ScanService, AMessageWithoutFromOrBodyIsScannedWithoutASenderRecord) {
  use_model();
  auto r = scan("Subject: nothing\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(raw_rows(db_path(), "SELECT sender_ref FROM scans").at(0), "");
  EXPECT_EQ(raw_rows(db_path(), "SELECT COUNT(*) FROM sender_history").at(0), "0");
}

// A trigger makes every history insert fail. The scan is still stored and answered, and the
// failure is logged under its scan id.
TEST_F(ScanService, AStoredScanIsAnsweredWhenOnlyItsSenderHistoryFails) {
  use_model();
  raw_exec(db_path(),
           "CREATE TRIGGER no_history BEFORE INSERT ON sender_history BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  auto r = scan(message());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rows(), 1u);
  EXPECT_TRUE(logged("error: scan " + (*r)["scan_id"].get<std::string>() + " stored, but its sender history"));
}

// A failing model gives an Internal error with the model's own message and stores nothing. A
// missing blocklist table is Internal as well.
TEST_F(ScanService, AFailedStepEndsTheScanWithItsError) {
  use_model({.fail = true});
  auto r = scan(message());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ScanError::Kind::Internal);
  EXPECT_EQ(r.error().message(), "fake model failed");
  EXPECT_EQ(rows(), 0u);

  use_model();
  raw_exec(db_path(), "DROP TABLE blocklist");
  r = scan(message());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ScanError::Kind::Internal);
}

// Overwriting the stored explanation with one zero byte makes the cached entry unreadable. A
// warning is logged and a new scan runs instead.
TEST_F(ScanService, AnUnreadableCacheIsLoggedAndTheMessageScannedAgain) {
  use_model();
  const std::string first = scan_ok(message());
  raw_exec(db_path(), "UPDATE scans SET explanation = x'00'");
  const std::string second = scan_ok(message());
  EXPECT_NE(first, second);
  EXPECT_TRUE(logged("warning: scan cache not usable, scanning again: "));
}

// Company mode with a console and MetadataAndReports reporting holds the message. The cached
// second answer keeps the first scan's id, and there is one held entry.
TEST_F(ScanService, HoldsTheCachedAnswerUnderItsEarlierIdentifier) {
  policy::Policy p;
  p.mode = policy::PolicyMode::Company;
  p.console_url = "https://console.example.com";
  p.reporting = policy::ReportingLevel::MetadataAndReports;
  ASSERT_TRUE(set_policy(st(), p));
  use_model();
  auto first = scan(message());
  mono_.advance(std::chrono::seconds(1000));
  auto second = scan(message());
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["scan_id"], (*second)["scan_id"]);
  ASSERT_EQ(st().held.lock().value()->size(), 1u);
  // Held again at the second scan: alive 1,799 s after it.
  mono_.advance(std::chrono::seconds(1799));
  // 1000 + 1799 = 2799 s after the first scan the message is still held, so the second scan
  // renewed its time.
  EXPECT_NE(held_message(st(), (*first)["scan_id"].get<std::string>()), nullptr);
}

// The default policy is not company reporting, so no message is held.
TEST_F(ScanService, NothingIsHeldOutsideCompanyReporting) {
  use_model();
  auto r = scan(message());
  ASSERT_TRUE(r);
  EXPECT_EQ(held_message(st(), (*r)["scan_id"].get<std::string>()), nullptr);
}

// With no model the scan fails as NoModel. Once a model is installed the pause is ignored,
// parse_ms reports 0.0 and no row is stored.
TEST_F(ScanService, ScanWithoutStoreIgnoresPauseAndStoresNothing) {
  EXPECT_EQ(scan_without_store(st(), message()).error().kind, ScanError::Kind::NoModel);
  use_model();
  st().paused_until = T0 + 100;
  auto r = scan_without_store(st(), message());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["timing"]["parse_ms"], 0.0);
  EXPECT_EQ(rows(), 0u);
}

// The threshold 0.5 is inclusive, NaN is dropped, and the kept names stay in their input order.
TEST(KeepLikelyTactics, KeepsThoseAtOrAboveOneHalfInOrder) {
  const std::vector<explain::TacticScore> tactics = {
      {"a", 0.5f}, {"b", 0.49f}, {"c", 0.7f}, {"d", std::numeric_limits<float>::quiet_NaN()}, {"e", 1.0f}};
  EXPECT_EQ(keep_likely_tactics(tactics), (std::vector<std::string>{"a", "c", "e"}));
}

// Halves round up, negatives and NaN become 0, and anything above the uint32 maximum is held at
// the maximum.
TEST(StoredTotalMs, RoundsToTheNearestAndStaysInRange) {
  const std::pair<double, uint32_t> cases[] = {{12.4, 12},
                                               {12.5, 13},
                                               {0, 0},
                                               {-3, 0},
                                               {std::nan(""), 0},
                                               {4'294'967'295.4, 4'294'967'295u},
                                               {1e12, 4'294'967'295u}};
  for (auto [ms, stored] : cases) EXPECT_EQ(stored_total_ms(ms), stored) << ms;
}

// The key is 64 characters long and the same inputs always give it. Changing the bundle, the
// settings, the sender status or the raw text changes it, and so does passing true for the last
// argument; false is the same as leaving it out.
TEST(CacheKey, CoversEveryPartOfTheInput) {
  const explain::VerdictSettings base;
  const std::string key = cache_key("b1", base, explain::SenderStatus::None, "raw");
  EXPECT_EQ(key.size(), 64u);
  explain::VerdictSettings other = base;
  other.injection_threshold = 0.6;
  EXPECT_NE(cache_key("b2", base, explain::SenderStatus::None, "raw"), key);
  EXPECT_NE(cache_key("b1", other, explain::SenderStatus::None, "raw"), key);
  EXPECT_NE(cache_key("b1", base, explain::SenderStatus::Blocked, "raw"), key);
  EXPECT_NE(cache_key("b1", base, explain::SenderStatus::None, "raw2"), key);
  EXPECT_EQ(cache_key("b1", base, explain::SenderStatus::None, "raw"), key);
  EXPECT_NE(cache_key("b1", base, explain::SenderStatus::None, "raw", true), key);
  EXPECT_EQ(cache_key("b1", base, explain::SenderStatus::None, "raw", false), key);
}

// A sender's raw message must not choose the attachment sizes the findings see,
// and must not be answered from a cache entry computed with trusted sizes.
TEST_F(ScanService, SizeHeaderOnlyForAssembledMessagesAndCachedApart) {
  use_model();
  const std::string raw =
      "From: Ann <ann@example.org>\r\nSubject: hi\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--B\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nX-Orvik-Size: 900000\r\n\r\n0000\r\n--B--\r\n";
  const auto size_of = [](const ScanOutcome& r) -> uint64_t {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? (*r)["attachments"].at(0)["size"].get<uint64_t>() : 0;
  };
  const mail::ParseOptions trusted{.size_header_trusted = true};
  auto assembled = run_scan(st(), raw, "acct", "open", "test", trusted);
  EXPECT_EQ(size_of(assembled), 900000u);
  auto posted = run_scan(st(), raw, "acct", "open", "test");
  EXPECT_EQ(size_of(posted), 4u);
  EXPECT_NE((*posted)["scan_id"], (*assembled)["scan_id"]) << "a raw post took the assembled message's cache entry";
  // Each kind finds its own entry again.
  EXPECT_EQ((*run_scan(st(), raw, "acct", "open", "test"))["scan_id"], (*posted)["scan_id"]);
  EXPECT_EQ((*run_scan(st(), raw, "acct", "open", "test", trusted))["scan_id"], (*assembled)["scan_id"]);
}

// The gate tests drive time by hand through a manual monotonic clock.
class Gate : public ::testing::Test {
 protected:
  core::ManualMonotonicClock clock_;
};

// The limit is 80% of the deadline divided by the time per scan, rounded down, but never below the
// worker count. With 2 workers: 800/200 = 4, 800/250 = 3.2 gives 3, 800/300 = 2.67 gives 2. With 8
// workers at 250 ms the result, 3, is raised to 8. Each refusal is counted, and dropping a ticket
// frees one place.
TEST_F(Gate, AdmitsWhatCanFinishWithinTheDeadlineAndNeverFewerThanThePool) {
  struct Case {
    unsigned workers;
    int estimate_ms;
    size_t limit;
  };
  for (const Case& c : {Case{2, 200, 4}, Case{2, 250, 3}, Case{2, 300, 2}, Case{8, 250, 8}, Case{1, 20'000, 1}}) {
    ScanGate gate({.workers = c.workers, .deadline = std::chrono::milliseconds(1000),
                   .first_estimate = std::chrono::milliseconds(c.estimate_ms)},
                  clock_);
    std::vector<ScanGate::Ticket> tickets;
    for (size_t i = 0; i < c.limit; ++i) {
      auto t = gate.try_enter();
      ASSERT_TRUE(t) << i;
      tickets.push_back(std::move(*t));
    }
    EXPECT_FALSE(gate.try_enter());
    EXPECT_EQ(gate.refused(), 1u);
    tickets.pop_back();
    EXPECT_TRUE(gate.try_enter());
  }
}

TEST_F(Gate, LearnsTheTimePerScanFromScansFinishing) {
  ScanGate gate({.workers = 2, .deadline = std::chrono::milliseconds(1000),
                 .first_estimate = std::chrono::milliseconds(100)},
                clock_);
  EXPECT_EQ(gate.limit(), 8u);  // 80% of the deadline at 100 ms each
  // Under load the gaps between finishing scans count: eight scans running
  // together, one finishing every 50 ms, make room for sixteen.
  for (int round = 0; round < 10; ++round) {
    std::vector<ScanGate::Ticket> running;
    for (int i = 0; i < 8; ++i) {
      auto t = gate.try_enter();
      // start() succeeds because no time has passed since entry.
      ASSERT_TRUE(t && t->start());
      running.push_back(std::move(*t));
    }
    while (!running.empty()) {
      // Each ticket is dropped 50 ms after the previous one, so each finish counts as 50 ms of
      // work.
      clock_.advance(std::chrono::milliseconds(50));
      running.pop_back();
    }
  }
  EXPECT_GE(gate.limit(), 15u);  // the average nears 50 ms from above
  EXPECT_LE(gate.limit(), 16u);
  // One at a time, 500 ms each: one fits, but the pool's two always may run.
  for (int i = 0; i < 30; ++i) {
    // Each ticket is dropped at the end of its turn, after the 500 ms advance. 800/500 = 1.6 would
    // admit one, so the two workers set the limit.
    auto t = gate.try_enter();
    ASSERT_TRUE(t && t->start());
    clock_.advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(gate.limit(), 2u);
}

// The deadline runs from try_enter. A ticket started 999 ms later still runs, but one started at
// exactly 1000 ms is refused and counted as expired.
TEST_F(Gate, AScanThatWaitedPastTheDeadlineIsNotRun) {
  ScanGate gate({.workers = 1, .deadline = std::chrono::milliseconds(1000)}, clock_);
  auto late = gate.try_enter();
  auto on_time = gate.try_enter();
  clock_.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(on_time->start());
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(late->start());
  EXPECT_EQ(gate.expired(), 1u);
}

// A ticket that has waited the gate's whole deadline makes the scan answer Busy before anything is
// stored.
TEST_F(ScanService, AnAdmittedScanThatWaitedTooLongAnswersBusy) {
  use_model();
  auto ticket = st().scan_gate.try_enter();
  ASSERT_TRUE(ticket);
  mono_.advance(st().scan_gate.limits().deadline);
  auto r = run_admitted_scan(st(), *ticket, message(), "", "open", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ScanError::Kind::Busy);
  EXPECT_EQ(rows(), 0u);
}

}  // namespace
}  // namespace api::state::testing
