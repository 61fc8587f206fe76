/*
 * Tests store::open against files on disk. A new store gets its folders, file modes, tables,
 * indexes, schema version 2 and the write-ahead log. Files of the first release or of a partial
 * later state are brought up to date, while files of another schema version or another key are
 * refused with no byte changed. The key is checked by the meta row store.key_check, holding
 * hmac_hex of the key over KEY_CHECK_TEXT; when that row is absent or does not match, encrypted
 * values in the file are tried instead. raw_exec, raw_rows and dump take the file path, not a
 * handle, so tests can set up states the store would not write and compare files before and after.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <stdexcept>

#include "core/encoding.h"
#include "core/files.h"
#include "store/records.h"
#include "store/scans.h"
#include "store/settings.h"
#include "store/statistics.h"
#include "store_fixture.h"

namespace store {
namespace {

using testing::dump;
using testing::raw_exec;
using testing::raw_exec_blob;
using testing::raw_rows;
using testing::read_fixture;
using testing::TempDir;
using testing::test_key;

// Both lists are in the byte order the names() query returns, so a new table or index must be
// inserted at its sorted place.
const std::vector<std::string> TABLES = {"allowlist", "blocklist",       "clients", "email_label_counts",
                                         "emails",    "feedback",        "meta",    "provider_counts",
                                         "scans",     "sender_history"};
const std::vector<std::string> INDEXES = {
    "emails_by_first",   "emails_by_first_order",  "emails_flagged_by_first", "scans_by_cache",
    "scans_by_hash",     "scans_by_provider",      "scans_by_provider_time",  "scans_by_time",
    "scans_by_trigger",  "sender_by_addr",         "sender_by_address_message", "sender_by_name"};

// Names of one kind of schema object, leaving out SQLite's internal sqlite_ objects, sorted by
// name.
std::vector<std::string> names(const std::filesystem::path& db, const char* type) {
  return raw_rows(db, std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                          "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// One line per column as "name type notnull default", with '-' for no default. For example,
// "scan_trigger TEXT 1 'open'" is a NOT NULL text column defaulting to 'open'.
std::vector<std::string> columns(const std::filesystem::path& db, const std::string& table) {
  return raw_rows(db, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, '-') "
                      "FROM pragma_table_info('" + table + "')");
}

// Keeps the permission bits only, including setuid, setgid and sticky, so 0600 means exactly owner
// read and write.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StoreOpen, NewStoreInAFolderChain) {
  TempDir dir;
  // Neither a nor b exists yet, so open must create both.
  auto db = dir.path() / "a" / "b" / "orvik.db";
  {
    auto s = store::open(db, test_key());
    ASSERT_TRUE(s) << s.error().message();
    // Writing goes through the write-ahead log, so -wal and -shm exist now.
    ASSERT_TRUE(set_setting(**s, "ui.theme", "dark"));
    EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(db.string() + "-shm"), 0600u);
  }
  // The database file and each created folder are private to the owner.
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(names(db, "table"), TABLES);
  EXPECT_EQ(names(db, "index"), INDEXES);
  EXPECT_EQ(raw_rows(db, "SELECT value FROM meta WHERE key = 'schema_version'"), std::vector<std::string>{"2"});
  // The journal mode is stored in the file, so a fresh connection still reports wal.
  EXPECT_EQ(raw_rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(columns(db, "scans").back(), "total_ms INTEGER 0 -");
  // The emails table is keyed by its primary key with no rowid.
  EXPECT_EQ(raw_rows(db, "SELECT sql FROM sqlite_master WHERE name = 'emails'")[0].find("WITHOUT ROWID") !=
                std::string::npos,
            true);
}

TEST(StoreOpen, ReopeningChangesNothing) {
  TempDir dir;
  auto db = dir.path() / "orvik.db";
  {
    auto s = store::open(db, test_key());
    ASSERT_TRUE(s);
    ScanRow row;
    row.scan_id = "s1";
    row.message_hash = "m";
    row.cache_key = "c";
    row.account_hash = "a";
    row.ts_unix = 5;
    row.label = "safe";
    row.bundle_version = "1";
    row.provider = "gmail";
    ASSERT_TRUE(record_scan(**s, row, "{}"));
    ASSERT_TRUE(record_sender(**s, "a@b.test", "A", "m", 5));
  }
  std::string before = dump(db);
  // Further opens of an up-to-date file must write nothing, migrations and key check included.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store::open(db, test_key()));
  EXPECT_EQ(dump(db), before);
}

TEST(StoreOpen, AnotherSchemaVersionIsRefusedUntouched) {
  // An older, a newer and an empty version are all refused the same way; the empty one reads
  // "version , this build needs 2".
  for (std::string version : {"1", "3", ""}) {
    TempDir dir;
    auto db = dir.path() / "orvik.db";
    raw_exec(db, read_fixture("schema_version_1.sql"));
    raw_exec(db, "UPDATE meta SET value = '" + version + "' WHERE key = 'schema_version'");
    auto before = core::read_file(db);
    ASSERT_TRUE(before);
    auto s = store::open(db, test_key());
    ASSERT_FALSE(s) << version;
    EXPECT_EQ(s.error().message(), db.string() + " has store schema version " + version +
                                       ", this build needs 2; there is no migration, move the file away to start "
                                       "a new store");
    EXPECT_TRUE(s.error().is(core::ErrorKind::Unsupported));
    // The refusal comes before any write: the bytes are the same, no -wal file appears, and the
    // journal mode stays delete.
    EXPECT_EQ(*core::read_file(db), *before) << version;
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
    EXPECT_EQ(raw_rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  }
}

TEST(StoreOpen, FirstReleaseFileIsBroughtUpToDate) {
  TempDir dir;
  auto db = dir.path() / "orvik.db";
  raw_exec(db, read_fixture("legacy_first_release.sql"));
  // The legacy rows get a result encrypted with the test key, so the check by encrypted values
  // accepts the file and the decrypted text can be compared below.
  auto blob = Cipher(test_key()).encrypt("{\"legacy\":true}");
  raw_exec_blob(db, "UPDATE scans SET explanation = ?1", *blob);

  auto s = store::open(db, test_key());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(names(db, "table"), TABLES);
  EXPECT_EQ(names(db, "index"), INDEXES);
  auto scan_cols = columns(db, "scans");
  // Three columns are added at the end of scans, each with the type, NOT NULL flag and default
  // shown.
  ASSERT_EQ(scan_cols.size(), 17u);
  EXPECT_EQ(scan_cols[14], "scan_trigger TEXT 1 'open'");
  EXPECT_EQ(scan_cols[15], "provider TEXT 1 ''");
  EXPECT_EQ(scan_cols[16], "total_ms INTEGER 0 -");
  EXPECT_EQ(columns(db, "sender_history").back(), "message_hash TEXT 1 ''");
  // An existing row takes the defaults of the added columns; total_ms has no default and reads
  // NULL.
  EXPECT_EQ(raw_rows(db, "SELECT scan_trigger, provider, total_ms FROM scans WHERE scan_id = 's1'"),
            std::vector<std::string>{"open||NULL"});
  // The emails table is filled from the legacy scans, one row per account and message, with the
  // first and last scan times.
  EXPECT_EQ(raw_rows(db, "SELECT account_hash, message_hash, first_ts, last_ts, label FROM emails"),
            (std::vector<std::string>{"a|m1|100|300|dangerous", "a|m2|50|50|safe", "b|m1|200|200|safe"}));
  EXPECT_EQ(raw_rows(db, "SELECT COUNT(*) FROM sender_history"), std::vector<std::string>{"2"});
  EXPECT_EQ(raw_rows(db, "SELECT value FROM meta WHERE key = 'schema_version'"), std::vector<std::string>{"2"});
  // The statistics counters start from the e-mails filled in from the scans.
  EXPECT_EQ(*label_totals(**s), (LabelTotals{3, 1, 2, 0, 1}));
  // The rows read through the new columns.
  auto got = scan_by_id(**s, "s4");
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message());
  EXPECT_TRUE((*got)->row.tactics.empty());
  EXPECT_EQ((*got)->row.scan_trigger, "open");
  EXPECT_EQ((*got)->result_json, "{\"legacy\":true}");
}

TEST(StoreOpen, PartialFileLosesRepeatedHistoryAndTheOldIndex) {
  TempDir dir;
  auto db = dir.path() / "orvik.db";
  raw_exec(db, read_fixture("legacy_partial.sql"));
  auto s = store::open(db, test_key());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(names(db, "index"), INDEXES);
  // The newest row of each repeated (address, message) stays; rows without a
  // message hash are all kept.
  EXPECT_EQ(raw_rows(db, "SELECT name_hash FROM sender_history ORDER BY rowid"),
            (std::vector<std::string>{"new", "tie-last", "blank-1", "blank-2", "other"}));
  // The key check row is left out because its value is a digest; apart from it, only these two
  // meta keys may remain.
  EXPECT_EQ(raw_rows(db, "SELECT key, value FROM meta WHERE key != 'store.key_check' ORDER BY key"),
            (std::vector<std::string>{"schema_version|2", "ui.theme|dark"}));
  EXPECT_EQ(raw_rows(db, "SELECT COUNT(*) FROM emails"), std::vector<std::string>{"0"});
}

TEST(StoreOpen, ExistingEmailsTableIsNeverRefilled) {
  TempDir dir;
  auto db = dir.path() / "orvik.db";
  ASSERT_TRUE(store::open(db, test_key()));
  // Empties emails and adds a scan, so any refill on open would show up as a row.
  raw_exec(db, "DELETE FROM emails; INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, "
               "sender_domain, label, malicious_prob, type_label, tactics, injection_prob, bundle_version, "
               "explanation) VALUES ('x', 'm', 'c', 'a', 1, 'd', 'safe', 0, 't', '[]', 0, '1', X'00')");
  raw_exec(db, "UPDATE scans SET explanation = X''");
  // The probe row is the newest scan; give it a valid blob so the key check passes.
  raw_exec_blob(db, "UPDATE scans SET explanation = ?1", *Cipher(test_key()).encrypt("{}"));
  // The emails table already exists, so open leaves it empty rather than filling it from scans.
  ASSERT_TRUE(store::open(db, test_key()));
  EXPECT_EQ(raw_rows(db, "SELECT COUNT(*) FROM emails"), std::vector<std::string>{"0"});
}

TEST(StoreOpen, AnotherKeyIsRefused) {
  TempDir dir;
  auto db = dir.path() / "orvik.db";
  ASSERT_TRUE(store::open(db, test_key(1)));
  std::string before = dump(db);
  // A store written with key 1 is refused under key 2 as Corrupt and left unchanged, and it still
  // opens with key 1.
  auto s = store::open(db, test_key(2));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), db.string() +
                                     " was written with another store key; restore that key, or move the file "
                                     "away to start a new store");
  EXPECT_TRUE(s.error().is(core::ErrorKind::Corrupt));
  EXPECT_EQ(dump(db), before);
  EXPECT_TRUE(store::open(db, test_key(1)));
}

// A file written before the key check existed is checked against one of its
// encrypted values instead, and gets the check once that decrypts.
TEST(StoreOpen, OlderFileIsCheckedByItsEncryptedValues) {
  struct Case {
    const char* name;
    std::string sql;
    bool blob_from_other_key;
    bool opens;
  };
  const std::string scan =
      "INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_domain, label, "
      "malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation) VALUES ('x', 'm', 'c', "
      "'a', 1, 'd', 'safe', 0, 't', '[]', 0, '1', ?1)";
  // feedback.note is a second place holding an encrypted value for the check to try, besides
  // scans.explanation.
  const std::string note = "INSERT INTO feedback (scan_id, action, note, ts_unix) VALUES ('x', 'report', ?1, 1)";
  std::vector<Case> cases = {{"scan, same key", scan, false, true},
                             {"scan, other key", scan, true, false},
                             {"note, same key", note, false, true},
                             {"note, other key", note, true, false}};
  for (const auto& c : cases) {
    TempDir dir;
    auto db = dir.path() / "orvik.db";
    ASSERT_TRUE(store::open(db, test_key(1)));
    // Removing the check turns the new store into one written before the check existed.
    raw_exec(db, "DELETE FROM meta WHERE key = 'store.key_check'");
    raw_exec_blob(db, c.sql, *Cipher(test_key(c.blob_from_other_key ? 2 : 1)).encrypt("{}"));
    auto s = store::open(db, test_key(1));
    EXPECT_EQ(bool(s), c.opens) << c.name;
    // The check is written only when the file opens; a refused file gets none.
    EXPECT_EQ(raw_rows(db, "SELECT COUNT(*) FROM meta WHERE key = 'store.key_check'"),
              std::vector<std::string>{c.opens ? "1" : "0"})
        << c.name;
  }
}

// A new store at `db` with the scans s1 to s3, each with the result {"id":1}.
void record_three_scans(const std::filesystem::path& db, const StoreKey& key) {
  auto s = store::open(db, key);
  ASSERT_TRUE(s) << s.error().message();
  for (const char* id : {"s1", "s2", "s3"}) {
    ScanRow row;
    row.scan_id = id;
    row.message_hash = std::string("m-") + id;
    row.cache_key = "c";
    row.account_hash = "a";
    row.ts_unix = 1;
    row.label = "safe";
    ASSERT_TRUE(record_scan(**s, row, "{\"id\":1}"));
  }
}

// One row damaged on disk in such a file is not taken for another key: the
// store opens with its key, only that row's reads fail, and another key is
// still refused.
TEST(StoreOpen, OlderFileWithOneDamagedNewestRowOpens) {
  struct Case {
    const char* name;
    const char* damage;  // applied to the newest scan's result
  };
  const Case cases[] = {
      {"flipped bytes", "UPDATE scans SET explanation = randomblob(40) WHERE scan_id = 's3'"},
      {"too short", "UPDATE scans SET explanation = X'0102' WHERE scan_id = 's3'"},
      {"emptied", "UPDATE scans SET explanation = X'' WHERE scan_id = 's3'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = dir.path() / "orvik.db";
    record_three_scans(db, test_key(1));
    raw_exec(db, "DELETE FROM meta WHERE key = 'store.key_check'");
    // After this, the damaged row cannot decrypt under either key.
    raw_exec(db, c.damage);

    std::string before = dump(db);
    // The damaged row alone does not decide. Key 2 still fails on s1 and s2 and is refused without
    // changes, while key 1 opens because they decrypt.
    auto other = store::open(db, test_key(2));
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().message().find("was written with another store key") != std::string::npos);
    EXPECT_EQ(dump(db), before);

    auto s = store::open(db, test_key(1));
    ASSERT_TRUE(s) << s.error().message();
    // Only the damaged row's read fails; the other rows keep working.
    EXPECT_FALSE(scan_by_id(**s, "s3"));
    for (const char* id : {"s1", "s2"}) {
      auto read = scan_by_id(**s, id);
      ASSERT_TRUE(read && *read) << id;
      EXPECT_EQ((*read)->result_json, "{\"id\":1}");
    }
  }
}

// Every value failing is another key, whichever kinds the file holds.
TEST(StoreOpen, OlderFileOfAnotherKeyIsRefusedWhateverItHolds) {
  TempDir dir;
  auto db = dir.path() / "orvik.db";
  ASSERT_TRUE(store::open(db, test_key(1)));
  raw_exec(db, "DELETE FROM meta WHERE key = 'store.key_check'");
  const Cipher other(test_key(2));
  // Six scans and six notes, plus a meta value holding the hex of a blob, all under key 2. None of
  // them decrypts with key 1, so key 1 is refused and key 2 opens.
  for (int i = 0; i < 6; ++i) {
    raw_exec_blob(db,
                  "INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_domain, label, "
                  "malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation) VALUES ('x" +
                      std::to_string(i) + "', 'm', 'c', 'a', 1, 'd', 'safe', 0, 't', '[]', 0, '1', ?1)",
                  *other.encrypt("{}"));
    raw_exec_blob(db, "INSERT INTO feedback (scan_id, action, note, ts_unix) VALUES ('x', 'report', ?1, 1)",
                  *other.encrypt("note"));
  }
  raw_exec(db, "INSERT INTO meta (key, value) VALUES ('console.device_key', '" +
                   core::hex_lower(*other.encrypt("device key")) + "')");
  EXPECT_FALSE(store::open(db, test_key(1)));
  EXPECT_TRUE(store::open(db, test_key(2)));
}

// The key check alone does not call a file foreign: when it does not match,
// the rows are tried as in a file without it. Rows that decrypt keep the store
// (and get their check written anew); rows that do not, or no rows at all,
// leave the file refused and untouched.
TEST(StoreOpen, KeyCheckThatDoesNotMatchFallsBackToTheRows) {
  // Changes the first character of the check: '0' becomes '1' and anything else becomes '0', so
  // the value always differs, e.g. "3a..." becomes "0a...".
  const std::string changed_digit =
      "UPDATE meta SET value = CASE substr(value, 1, 1) WHEN '0' THEN '1' ELSE '0' END || substr(value, 2) "
      "WHERE key = 'store.key_check'";
  struct Case {
    const char* name;
    uint8_t written_with;  // the key of the rows and the check; opened with key 1
    bool with_scans;
    std::string damage;  // applied to the file before it is opened
    bool opens;
  };
  const Case cases[] = {
      {"one changed digit of the key check", 1, true, changed_digit, true},
      {"key check cut short", 1, true, "UPDATE meta SET value = substr(value, 1, 10) WHERE key = 'store.key_check'",
       true},
      {"key check emptied", 1, true, "UPDATE meta SET value = '' WHERE key = 'store.key_check'", true},
      {"another key", 2, true, "", false},
      {"another key, its check damaged", 2, true, changed_digit, false},
      {"changed digit, nothing encrypted to try", 1, false, changed_digit, false},
  };
  // The check a key-1 store must end up with, whatever damage was done to it.
  const std::string right_check = hmac_hex(test_key(1), KEY_CHECK_TEXT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = dir.path() / "orvik.db";
    if (c.with_scans) {
      record_three_scans(db, test_key(c.written_with));
    } else {
      // With no scans recorded, a bad check has no encrypted rows to fall back on.
      ASSERT_TRUE(store::open(db, test_key(c.written_with)));
    }
    if (!c.damage.empty()) raw_exec(db, c.damage);
    std::string before = dump(db);

    // Captures the store's log for this open only. Any earlier logger named store is dropped, and
    // one writing "level message" to a four-entry ring buffer is registered, then dropped again.
    // The sink stays readable through its shared pointer.
    spdlog::drop("store");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
    sink->set_pattern("%l %v");
    spdlog::register_logger(std::make_shared<spdlog::logger>("store", sink));
    auto s = store::open(db, test_key(1));
    spdlog::drop("store");

    if (!c.opens) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), db.string() +
                                         " was written with another store key; restore that key, or move the file "
                                         "away to start a new store");
      EXPECT_EQ(dump(db), before);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    for (const char* id : {"s1", "s2", "s3"}) {
      auto read = scan_by_id(**s, id);
      ASSERT_TRUE(read && *read) << id;
      EXPECT_EQ((*read)->result_json, "{\"id\":1}");
    }
    EXPECT_EQ(raw_rows(db, "SELECT value FROM meta WHERE key = 'store.key_check'"),
              std::vector<std::string>{right_check});
    // Exactly one entry reached the buffer: the rewritten check is reported once, as a warning.
    EXPECT_EQ(sink->last_formatted(),
              std::vector<std::string>{"warning " + db.string() +
                                       ": the store key check was damaged and its rows decrypt with this key; "
                                       "wrote it anew\n"});
    // Closes the handle before the file is opened again.
    s->reset();
    // With the check rewritten for key 1, key 2 is refused again.
    EXPECT_FALSE(store::open(db, test_key(2)));
  }
}

TEST(StoreOpen, UnopenablePaths) {
  TempDir dir;
  auto blocker = dir.path() / "file";
  ASSERT_TRUE(core::write_file_atomic(blocker, "x"));
  auto s = store::open(blocker / "orvik.db", test_key());
  ASSERT_FALSE(s);
  // A regular file where a folder is needed fails while folders are created; the message carries
  // the OS error text and number.
  EXPECT_EQ(s.error().message(), "create " + blocker.string() + ": Not a directory (20)");

  // A NUL inside the name makes the path unusable, and the first context names the path as given.
  auto nul = store::open(dir.path() / std::string("a\0b", 3), test_key());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().contexts().front(), "open " + (dir.path() / std::string("a\0b", 3)).string());

  // 4096 filler bytes that do not form a SQLite database are reported as Corrupt.
  ASSERT_TRUE(core::write_file_atomic(dir.path() / "junk.db", std::string(4096, 'j')));
  auto junk = store::open(dir.path() / "junk.db", test_key());
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().is(core::ErrorKind::Corrupt)) << junk.error().message();
}

TEST(StoreOpen, EnsureColumnAddsOnce) {
  TempDir dir;
  auto db = dir.path() / "orvik.db";
  auto s = store::open(db, test_key());
  ASSERT_TRUE(s);
  // lock() returns a result holding the guard, and schema helpers are called on the guarded
  // connection.
  auto guard = (*s)->lock();
  ASSERT_TRUE(guard);
  ASSERT_TRUE(ensure_column(**guard, "clients", "note", "TEXT NOT NULL DEFAULT 'n'"));
  // Adding a column that already exists succeeds, so ensure_column checks before adding.
  ASSERT_TRUE(ensure_column(**guard, "clients", "note", "TEXT NOT NULL DEFAULT 'n'"));
  auto bad = ensure_column(**guard, "clients", "other", "NOT A TYPE (");
  ASSERT_FALSE(bad);
  // A bad column definition fails with the table and column as the first context.
  EXPECT_EQ(bad.error().contexts().front(), "add clients.other");
}

TEST(StoreOpen, PoisonedLockFailsEveryLaterCallOnThatHandleOnly) {
  TempDir dir;
  auto db = dir.path() / "orvik.db";
  auto a = store::open(db, test_key());
  auto b = store::open(db, test_key());
  ASSERT_TRUE(a && b);
  // The exception leaves the scope while the guard is held, which marks handle a poisoned.
  try {
    auto guard = (*a)->lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("operation ended abnormally");
  } catch (const std::runtime_error&) {
  }
  // Every later call through a fails with Poisoned, reads and writes alike.
  auto r = get_setting(**a, "ui.theme");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store mutex poisoned");
  EXPECT_TRUE(r.error().is(core::ErrorKind::Poisoned));
  EXPECT_FALSE(set_setting(**a, "ui.theme", "dark"));
  EXPECT_FALSE(scan_by_id(**a, "x"));
  // Handle b on the same file has its own lock and is not affected.
  EXPECT_TRUE(set_setting(**b, "ui.theme", "dark"));
  EXPECT_EQ(*get_setting(**b, "ui.theme"), "dark");
}

}  // namespace
}  // namespace store
