// Opening the store: folder and file with private modes, the version and key
// checks that refuse a foreign file before touching it, and the schema steps
// that bring an older file up to date.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <optional>

#include "core/encoding.h"
#include "core/log.h"
#include "core/os_text.h"
#include "store/counters.h"
#include "store/schema.h"
#include "store/store.h"

namespace store {

namespace {

// Creates the missing folders of `dir`, each 0700; existing ones keep their mode.
core::Result<void> create_folders(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST) {
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return core::system_error(err).context("create " + dir.string());
  }
  return {};
}

// SQLite gives a new database file the mode 0644 and its -wal and -shm files
// the mode of the database file. Making the file first, 0600, keeps all three
// private from the start.
core::Result<void> create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return core::system_error(errno);
}

core::Result<sql::Connection> connect(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos)
    return core::Error(core::ErrorKind::InvalidInput, "the path holds a NUL character");
  HALVESTA_TRY(create_private_file(path));
  sqlite3* db = nullptr;
  // Serialised by the store's own lock, so without SQLite's connection mutex.
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sql::Connection c(db);  // closes db on every path, also after a failed open
  if (rc != SQLITE_OK) return sql::error_of(db, rc);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return c;
}

core::Result<bool> exists(sql::Connection& c, const char* query) {
  auto st = HALVESTA_TRY(c.prepare(query));
  auto s = HALVESTA_TRY(st.step());
  return s == sql::Step::Row;
}

core::Result<std::optional<std::string>> read_meta(sql::Connection& c, const char* key) {
  auto st = HALVESTA_TRY(c.prepare("SELECT value FROM meta WHERE key = ?1"));
  HALVESTA_TRY(st.bind(1, std::string_view(key)));
  auto s = HALVESTA_TRY(st.step());
  if (s == sql::Step::Done) return std::optional<std::string>();
  auto v = HALVESTA_TRY(st.text(0));
  return std::optional<std::string>(std::move(v));
}

core::Error foreign_key_error(const std::filesystem::path& path) {
  return core::Error(core::ErrorKind::Corrupt, path.string() +
                                                   " was written with another store key; restore that key, or move the "
                                                   "file away to start a new store");
}

bool check_matches(const std::string& stored, const std::string& expected) {
  return stored.size() == expected.size() && CRYPTO_memcmp(stored.data(), expected.data(), expected.size()) == 0;
}

// A file that predates the key check is checked against its encrypted
// values instead: the newest scan results, the newest feedback notes and the
// device key. One row damaged on disk must not read as a foreign key, so a few
// of each kind are tried: another key fails them all, while a damaged row fails
// alone and only its own reads keep failing.
constexpr int PROBES_PER_KIND = 4;

enum class Probe { NothingEncrypted, Decrypts, AllFail };

core::Result<Probe> probe_encrypted(sql::Connection& c, bool has_meta, const Cipher& cipher) {
  struct Source {
    const char* table_exists;
    const char* query;
  };
  static constexpr Source sources[] = {
      {"SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'scans'",
       "SELECT explanation FROM scans ORDER BY rowid DESC LIMIT ?1"},
      {"SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'feedback'",
       "SELECT note FROM feedback WHERE note IS NOT NULL ORDER BY id DESC LIMIT ?1"},
  };
  bool tried = false;
  for (const auto& source : sources) {
    auto has = HALVESTA_TRY(exists(c, source.table_exists));
    if (!has) continue;
    auto st = HALVESTA_TRY(c.prepare(source.query));
    HALVESTA_TRY(st.bind(1, int64_t{PROBES_PER_KIND}));
    for (;;) {
      auto s = HALVESTA_TRY(st.step());
      if (s == sql::Step::Done) break;
      auto blob = HALVESTA_TRY(st.blob(0));
      if (cipher.decrypt(blob)) return Probe::Decrypts;
      tried = true;
    }
  }
  if (has_meta) {
    auto device_key = HALVESTA_TRY(read_meta(c, "console.device_key"));
    if (device_key) {
      auto bytes = core::hex_decode(*device_key);
      if (bytes && cipher.decrypt(*bytes)) return Probe::Decrypts;
      tried = true;
    }
  }
  return tried ? Probe::AllFail : Probe::NothingEncrypted;
}

enum class KeyCheck { Matches, Missing, Damaged };

// Read-only: refuses a file of another schema version, or one written under
// another key, before opening changes anything in it. A key check that does
// not match is not trusted alone: one damaged byte in it must not read as
// another key while every row still decrypts. With nothing encrypted to try,
// though, it is the only witness, and the file is refused.
core::Result<KeyCheck> check_file(sql::Connection& c, const std::filesystem::path& path, const Cipher& cipher,
                                  const std::string& expected_check) {
  auto has_meta = HALVESTA_TRY(exists(c, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'"));
  std::optional<std::string> check;
  if (has_meta) {
    auto version = HALVESTA_TRY(read_meta(c, "schema_version"));
    if (version && *version != SCHEMA_VERSION)
      return core::Error(core::ErrorKind::Unsupported,
                         path.string() + " has store schema version " + *version + ", this build needs " +
                             SCHEMA_VERSION + "; there is no migration, move the file away to start a new store");
    check = HALVESTA_TRY(read_meta(c, KEY_CHECK_SETTING));
    if (check && check_matches(*check, expected_check)) return KeyCheck::Matches;
  }
  auto probe = HALVESTA_TRY(probe_encrypted(c, has_meta, cipher));
  if (probe == Probe::AllFail || (check && probe == Probe::NothingEncrypted)) return foreign_key_error(path);
  return check ? KeyCheck::Damaged : KeyCheck::Missing;
}

core::Result<void> apply(sql::Connection& c, const char* batch) {
  return c.exec(batch).context("apply schema");
}

// In write-ahead mode a commit need not wait for the disk: a power cut can
// lose the last commits but never corrupts the file. Each recorded scan
// otherwise costs an fsync. In any other journal mode the default stays.
core::Result<void> relax_sync_in_wal(sql::Connection& c) {
  auto st = HALVESTA_TRY(c.prepare("PRAGMA journal_mode"));
  HALVESTA_TRY(st.expect_row());
  auto mode = HALVESTA_TRY(st.text(0));
  if (mode != "wal") return {};
  return c.exec("PRAGMA synchronous = NORMAL");
}

core::Result<void> create_emails(sql::Connection& c) {
  if (HALVESTA_TRY(exists(c, schema::EMAILS_EXISTS))) return apply(c, schema::EMAILS);
  // Creating and filling in one transaction: a table left empty by a failed
  // fill would never be filled again.
  auto tx = HALVESTA_TRY(sql::Transaction::begin(c, "BEGIN IMMEDIATE"), "apply schema");
  const bool had = HALVESTA_TRY(exists(c, schema::EMAILS_EXISTS));  // another handle may have been first
  HALVESTA_TRY(apply(c, schema::EMAILS));
  if (!had) {
    HALVESTA_TRY(c.exec(schema::FILL_EMAILS), "fill the email table from the scans");
  }
  return tx.commit().context("apply schema");
}

core::Result<void> create_sender_unique_index(sql::Connection& c) {
  auto had = HALVESTA_TRY(exists(c, schema::SENDER_UNIQUE_EXISTS));
  if (had) return apply(c, schema::SENDER_UNIQUE);
  auto tx = HALVESTA_TRY(sql::Transaction::begin(c, "BEGIN IMMEDIATE"), "apply schema");
  HALVESTA_TRY(c.exec(schema::DEDUPLICATE_SENDER_HISTORY), "remove repeated sender history");
  HALVESTA_TRY(apply(c, schema::SENDER_UNIQUE));
  return tx.commit().context("apply schema");
}

// `statement` is one of the schema's setting writes, taking key and value.
core::Result<void> write_setting(sql::Connection& c, const char* statement, const char* key,
                                 const std::string& value) {
  auto st = HALVESTA_TRY(c.prepare(statement));
  HALVESTA_TRY(st.bind(1, std::string_view(key)));
  HALVESTA_TRY(st.bind(2, std::string_view(value)));
  return st.run();
}

core::Result<void> migrate(sql::Connection& c, const std::filesystem::path& path, const Cipher& cipher,
                           const std::string& key_check) {
  const KeyCheck found = HALVESTA_TRY(check_file(c, path, cipher, key_check));
  HALVESTA_TRY(apply(c, schema::CONNECTION_AND_META));
  HALVESTA_TRY(relax_sync_in_wal(c));
  HALVESTA_TRY(apply(c, schema::BASE_TABLES));
  for (const auto& col : schema::ADDED_COLUMNS) {
    HALVESTA_TRY(ensure_column(c, col.table, col.column, col.declaration));
  }
  HALVESTA_TRY(apply(c, schema::SCANS_BY_TIME));
  HALVESTA_TRY(create_emails(c));
  HALVESTA_TRY(create_sender_unique_index(c));
  HALVESTA_TRY(apply(c, schema::STATISTICS_INDEXES));
  HALVESTA_TRY(ensure_counters(c));
  HALVESTA_TRY(write_setting(c, schema::INSERT_SETTING_IF_MISSING, "schema_version", SCHEMA_VERSION));
  if (found == KeyCheck::Damaged) {
    HALVESTA_TRY(write_setting(c, schema::REPLACE_SETTING, KEY_CHECK_SETTING, key_check));
    core::logger("store")->warn("{}: the store key check was damaged and its rows decrypt with this key; "
                                "wrote it anew",
                                path.string());
  } else {
    HALVESTA_TRY(write_setting(c, schema::INSERT_SETTING_IF_MISSING, KEY_CHECK_SETTING, key_check));
  }
  // Two handles opening a new file with different keys at once: only the
  // first check is kept, and the second handle must not go on.
  auto stored = HALVESTA_TRY(read_meta(c, KEY_CHECK_SETTING));
  if (!stored || !check_matches(*stored, key_check)) return foreign_key_error(path);
  return {};
}

}  // namespace

core::Result<void> ensure_column(sql::Connection& c, const char* table, const char* column, const char* declaration) {
  auto st =
      HALVESTA_TRY(c.prepare_once(std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?1"));
  HALVESTA_TRY(st.bind(1, std::string_view(column)));
  auto s = HALVESTA_TRY(st.step());
  if (s == sql::Step::Row) return {};
  std::string alter = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + declaration + ";";
  return c.exec(alter.c_str()).context(std::string("add ") + table + "." + column);
}

core::Result<std::unique_ptr<Store>> open(const std::filesystem::path& path, const StoreKey& key,
                                          const core::Clock& clock) {
  if (path.has_parent_path() && !path.parent_path().empty()) {
    HALVESTA_TRY(create_folders(path.parent_path()));
  }
  auto c = HALVESTA_TRY(connect(path), "open " + path.string());
  Cipher cipher(key);
  std::string key_check = hmac_hex(key, KEY_CHECK_TEXT);
  HALVESTA_TRY(migrate(c, path, cipher, key_check));
  return std::unique_ptr<Store>(new Store(key, std::move(c), clock));
}

core::Result<std::string> encrypt_blob(const Store& s, std::string_view plaintext) {
  return s.cipher().encrypt(plaintext);
}
core::Result<std::string> decrypt_blob(const Store& s, std::string_view blob) { return s.cipher().decrypt(blob); }
std::string hmac_hex(const Store& s, std::string_view bytes) { return hmac_hex(s.key(), bytes); }
std::string keyed_hash(const Store& s, std::string_view text) { return keyed_hash(s.key(), text); }

}  // namespace store
