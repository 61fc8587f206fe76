/*
 * Checks the scan store: recording scans and the per-e-mail summary they maintain, the cache
 * lookup window, paging exports by row identifier, feedback export joined to scans, and sender
 * history hashing. The scan helper builds a ScanRow with every required column set, so each test
 * changes only the fields it is about. ScansTest::record stores that row and fails the test on any
 * error. Assertions either read back through the store API or query the file directly with
 * raw_rows, and several tests corrupt columns with raw_exec to see how reads report or tolerate
 * bad data.
 */
#include <gtest/gtest.h>

#include "store/records.h"
#include "store/scans.h"
#include "store_fixture.h"

namespace store {
namespace {

using testing::raw_exec;
using testing::raw_rows;

ScanRow scan(std::string id, std::string account, std::string message, int64_t ts, std::string label = "safe") {
  ScanRow r;
  r.scan_id = std::move(id);
  r.message_hash = std::move(message);
  // The cache key follows from the message hash, so message "m" gives "cache-m", the key
  // cached_scan is queried with below.
  r.cache_key = "cache-" + r.message_hash;
  r.account_hash = std::move(account);
  r.ts_unix = ts;
  r.sender_domain = "example.test";
  r.label = std::move(label);
  r.malicious_prob = 0.25f;
  r.type_label = "phishing";
  r.injection_prob = 0.125f;
  r.bundle_version = "2026.1";
  return r;
}

class ScansTest : public testing::StoreTest {
 protected:
  void record(const ScanRow& r, std::string_view json = "{\"ok\":true}") {
    auto res = record_scan(s(), r, json);
    ASSERT_TRUE(res) << res.error().message();
  }
  std::vector<std::string> emails() {
    // One string per e-mail, sorted by account and then message, with the columns joined by "|".
    return raw_rows(path(), "SELECT account_hash, message_hash, first_ts, last_ts, label FROM emails ORDER BY 1, 2");
  }
};

TEST_F(ScansTest, RoundTripOfEveryField) {
  ScanRow r = scan("id-1", "acct", "msg", 1234, "dangerous");
  r.sender_ref = keyed_hash(s(), "Bob@Example.test");
  r.tactics = {"urgency", "quote\"and\\slash", "ünïcode"};
  r.scan_trigger = "list";
  r.provider = "gmail";
  // The largest uint32 value, to show that total_ms survives the round trip at its upper limit.
  r.total_ms = 4'294'967'295u;
  record(r, "{\"verdict\":{\"label\":\"dangerous\"}}");
  auto got = scan_by_id(s(), "id-1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->row, r);
  EXPECT_EQ((*got)->result_json, "{\"verdict\":{\"label\":\"dangerous\"}}");
  // Tactics are stored as a single JSON array: quotes and backslashes are escaped, and non-ASCII
  // letters are kept as they are.
  EXPECT_EQ(raw_rows(path(), "SELECT tactics FROM scans"),
            std::vector<std::string>{"[\"urgency\",\"quote\\\"and\\\\slash\",\"ünïcode\"]"});
  EXPECT_FALSE(*scan_by_id(s(), "id-2"));
  // The result is stored encrypted, never in the clear.
  EXPECT_EQ(raw_rows(path(), "SELECT instr(explanation, 'verdict') FROM scans"), std::vector<std::string>{"0"});
}

TEST_F(ScansTest, RecordingTheSameIdReplacesTheRow) {
  record(scan("id", "a", "m", 10, "safe"));
  record(scan("id", "a", "m", 20, "dangerous"));
  // A repeated scan_id replaces the row instead of adding one, and the later label is the one read
  // back.
  EXPECT_EQ(raw_rows(path(), "SELECT COUNT(*) FROM scans"), std::vector<std::string>{"1"});
  EXPECT_EQ((*scan_by_id(s(), "id"))->row.label, "dangerous");
}

TEST_F(ScansTest, ResultMustBeOneJsonValue) {
  // An empty string, an unterminated object, trailing text after a value and a truncated literal
  // are each refused as invalid input, and none of them leaves a row.
  for (std::string_view bad : {"", "{", "{} x", "nul"}) {
    auto r = record_scan(s(), scan("id", "a", "m", 1), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(core::ErrorKind::InvalidInput));
  }
  EXPECT_EQ(raw_rows(path(), "SELECT COUNT(*) FROM scans"), std::vector<std::string>{"0"});
}

TEST_F(ScansTest, EmailSummaryFollowsTheLatestScan) {
  // Later scan with an earlier time: keeps label and last_ts, takes first_ts.
  record(scan("1", "a", "m", 100, "dangerous"));
  // first_ts is the minimum over the e-mail's scans, while last_ts and label come from the scan
  // with the greatest ts. Scan 2 at ts 50 lowers first_ts to 50, but the label stays "dangerous"
  // from ts 100.
  record(scan("2", "a", "m", 50, "safe"));
  // Equal times: the later-recorded label wins.
  record(scan("3", "a", "n", 70, "safe"));
  record(scan("4", "a", "n", 70, "suspicious"));
  // Another account is another e-mail.
  record(scan("5", "b", "m", 80, "safe"));
  EXPECT_EQ(emails(), (std::vector<std::string>{"a|m|50|100|dangerous", "a|n|70|70|suspicious", "b|m|80|80|safe"}));
}

TEST_F(ScansTest, FailedEmailUpdateKeepsNoScanRow) {
  // The trigger aborts every insert into emails, so the summary update fails after the scan row
  // has been written in the same call.
  raw_exec(path(), "CREATE TRIGGER refuse BEFORE INSERT ON emails BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = record_scan(s(), scan("1", "a", "m", 1), "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  // No scan row remains, so the scan write and the e-mail write are rolled back together.
  EXPECT_EQ(raw_rows(path(), "SELECT COUNT(*) FROM scans"), std::vector<std::string>{"0"});
  // The connection is usable afterwards: no transaction was left open.
  raw_exec(path(), "DROP TRIGGER refuse");
  record(scan("1", "a", "m", 1));
  EXPECT_EQ(emails().size(), 1u);
}

TEST_F(ScansTest, CacheWindowAndAccount) {
  const int64_t now = 1'000'000;
  ScanRow old = scan("old", "acct", "m", now - 86'401);
  ScanRow edge = scan("edge", "acct", "m", now - 86'400);
  ScanRow other = scan("other", "other-acct", "m", now);
  record(old);
  record(other);
  // This is a miss on both counts: the only same-account scan is one second past the window, and
  // the fresh scan belongs to another account.
  auto miss = cached_scan(s(), "cache-m", "acct", now, 86'400);
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss) << "a result 86,401 s old or of another account";
  // The window is inclusive. With now at 1,000,000 and a maximum age of 86,400, this scan at
  // 913,600 is exactly 86,400 s old and hits.
  record(edge);
  auto hit = cached_scan(s(), "cache-m", "acct", now, 86'400);
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->row.scan_id, "edge");
  // The newest of several fresh results.
  record(scan("newer", "acct", "m", now - 5));
  EXPECT_EQ((*cached_scan(s(), "cache-m", "acct", now, 86'400))->row.scan_id, "newer");
  // Accounts must match exactly, so the upper-case account finds nothing.
  EXPECT_FALSE(*cached_scan(s(), "cache-m", "ACCT", now, 86'400));
  // Extreme values for now and the window still produce an answer rather than an error; the answer
  // itself is not checked.
  EXPECT_TRUE(cached_scan(s(), "cache-m", "acct", INT64_MIN, INT64_MAX));
}

TEST_F(ScansTest, UnreadableStoredValues) {
  record(scan("1", "a", "m", 1));
  // A 30-byte blob that is not a valid ciphertext makes scan_by_id fail, and the message names the
  // column.
  raw_exec(path(), "UPDATE scans SET explanation = X'00112233445566778899aabbccddeeff00112233445566778899aabbccdd'");
  auto r = scan_by_id(s(), "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "explanation: decrypt: wrong key or corrupted row");

  // A valid ciphertext of truncated JSON decrypts but fails to parse, and the first error context
  // names that step.
  auto not_json = encrypt_blob(s(), "{\"a\":");
  testing::raw_exec_blob(path(), "UPDATE scans SET explanation = ?1", *not_json);
  r = cached_scan(s(), "cache-m", "a", 1, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().contexts().front(), "explanation json");

  // A blob in a text column makes the whole export fail instead of skipping the row.
  raw_exec(path(), "UPDATE scans SET sender_domain = X'00'");
  EXPECT_FALSE(scans_after(s(), 0, 10));
}

TEST_F(ScansTest, LenientColumns) {
  record(scan("1", "a", "m", 1));
  struct Case {
    std::string tactics;
    std::string total_ms;
    std::vector<std::string> want_tactics;
    std::optional<uint32_t> want_ms;
  };
  // Tactics that are not a JSON array of strings read as empty. A total_ms that is NULL or outside
  // 0..4294967295 reads as absent. Either way the row still loads.
  std::vector<Case> cases = {
      {"'not json'", "NULL", {}, std::nullopt},
      {"'{\"a\":1}'", "-1", {}, std::nullopt},
      {"'[1,2]'", "4294967296", {}, std::nullopt},
      {"'[\"x\"]'", "4294967295", {"x"}, 4'294'967'295u},
      {"'[]'", "0", {}, 0u},
  };
  for (const auto& c : cases) {
    raw_exec(path(), "UPDATE scans SET tactics = " + c.tactics + ", total_ms = " + c.total_ms);
    auto r = scans_after(s(), 0, 10);
    ASSERT_TRUE(r && r->size() == 1) << c.tactics;
    EXPECT_EQ((*r)[0].first.tactics, c.want_tactics) << c.tactics;
    EXPECT_EQ((*r)[0].first.total_ms, c.want_ms) << c.total_ms;
  }
}

TEST_F(ScansTest, ExportPagesThroughRowIdentifiers) {
  // The recursive query inserts 2001 rows, s0 to s2000 with ts 0 to 2000, directly. Rowids start
  // at 1, so row i has rowid i + 1.
  raw_exec(path(),
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
           "INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_domain, label, "
           "malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation) "
           "SELECT 's' || i, 'm' || i, 'c', 'a', i, 'd', 'safe', 0, 't', '[]', 0, '1', X'00' FROM n");
  // scans_after returns the rows whose rowid is greater than the cursor, in rowid order, each
  // paired with its rowid. The last rowid of one page is the cursor for the next.
  auto first = scans_after(s(), 0, 2000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2000u);
  for (size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*first)[i].first.scan_id, "s" + std::to_string(i));
    EXPECT_EQ((*first)[i].second, static_cast<int64_t>(i + 1));
  }
  auto rest = scans_after(s(), first->back().second, 2000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].first.scan_id, "s2000");
  // A cursor at the last rowid gives an empty page, and so does a negative limit.
  EXPECT_TRUE(scans_after(s(), rest->back().second, 2000)->empty());
  EXPECT_TRUE(scans_after(s(), 0, -1)->empty());
}

TEST_F(ScansTest, FeedbackExportSkipsFeedbackWithoutItsScan) {
  record(scan("s1", "a", "m1", 1));
  record(scan("s2", "a", "m2", 2));
  ASSERT_TRUE(add_feedback(s(), "s1", "report", std::string("secret note")));
  // This feedback refers to a scan that does not exist, so the export skips it. Its id 2 is still
  // used up, which leaves ids 1 and 3.
  ASSERT_TRUE(add_feedback(s(), "gone", "safe", std::nullopt));
  ASSERT_TRUE(add_feedback(s(), "s2", "not_phishing", std::nullopt));
  auto r = feedback_after(s(), 0, 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].action, "report");
  EXPECT_EQ((*r)[0].id, 1);
  EXPECT_EQ((*r)[0].scan.scan_id, "s1");
  EXPECT_EQ((*r)[1].id, 3);
  EXPECT_EQ((*r)[1].scan.scan_id, "s2");
  // With cursor 1 and limit 1, id 1 and the orphan are passed over and id 3 is returned.
  EXPECT_EQ(feedback_after(s(), 1, 1)->at(0).id, 3);
}

TEST_F(ScansTest, SenderHistory) {
  // A sender never seen before has no prior messages, counts as first contact and has no name seen
  // elsewhere.
  auto first = lookup_sender_history(s(), "Alice@Mail.test", "Alice", "A");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->prior_message_count, 0u);
  EXPECT_TRUE(first->first_contact);
  EXPECT_FALSE(first->name_seen_other_domain);

  // Addresses are trimmed and lower-cased before lookup, so both calls are the same sender, and
  // the repeated message hash "A" is stored once.
  ASSERT_TRUE(record_sender(s(), " alice@mail.test ", "Alice", "A", 10));
  ASSERT_TRUE(record_sender(s(), "ALICE@MAIL.TEST", "Alice", "A", 11));  // same message: nothing added
  // The message being looked up is left out of the count, so "A" sees no prior message and "B"
  // sees one.
  EXPECT_EQ(lookup_sender_history(s(), "alice@mail.test", "Alice", "A")->prior_message_count, 0u);
  auto b = lookup_sender_history(s(), "alice@mail.test", "Alice", "B");
  EXPECT_EQ(b->prior_message_count, 1u);
  EXPECT_FALSE(b->first_contact);
  EXPECT_FALSE(b->name_seen_other_domain);

  // The same display name from another domain.
  auto spoof = lookup_sender_history(s(), "alice@evil.test", " alice ", "C");
  EXPECT_EQ(spoof->prior_message_count, 0u);
  EXPECT_TRUE(spoof->name_seen_other_domain);
  EXPECT_FALSE(lookup_sender_history(s(), "bob@evil.test", "  ", "C")->name_seen_other_domain);
  EXPECT_FALSE(lookup_sender_history(s(), "bob@evil.test", "", "C")->name_seen_other_domain);

  // Rows without a message hash always count.
  ASSERT_TRUE(record_sender(s(), "alice@mail.test", "Alice", "", 12));
  ASSERT_TRUE(record_sender(s(), "alice@mail.test", "Alice", "", 13));
  // Rows with an empty message hash are neither merged nor excluded, so both count for "A".
  EXPECT_EQ(lookup_sender_history(s(), "alice@mail.test", "Alice", "A")->prior_message_count, 2u);
}

TEST_F(ScansTest, SenderHashesTakeTheDomainAfterTheLastAt) {
  // The domain is taken after the last @, so the quoted local part keeps its inner @. Surrounding
  // spaces are dropped and the domain is lower-cased; the name is trimmed and lower-cased.
  auto h = sender_hashes(s(), " \"a@b\"@Sub.Example.test ", "  Name ");
  EXPECT_EQ(h.addr_hash, hmac_hex(s(), "\"a@b\"@sub.example.test"));
  EXPECT_EQ(h.addr_hash, keyed_hash(s(), "\"a@b\"@SUB.example.test"));
  EXPECT_EQ(h.name_hash, hmac_hex(s(), "name"));
  EXPECT_EQ(h.domain_hash, hmac_hex(s(), "sub.example.test"));
  // With no @ the domain hash is the hash of an empty string, and an empty name hashes the same
  // way.
  auto none = sender_hashes(s(), "no-at-sign", "");
  EXPECT_EQ(none.domain_hash, hmac_hex(s(), ""));
  EXPECT_EQ(none.name_hash, hmac_hex(s(), ""));
  EXPECT_EQ(sender_hashes(s(), "", "").addr_hash, hmac_hex(s(), ""));
}

}  // namespace
}  // namespace store
