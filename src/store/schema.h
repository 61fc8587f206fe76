#pragma once
// The SQL of the store's schema, in the order opening applies it. Every
// statement creates its object only when it is missing, so applying the
// schema to a current file changes nothing.
namespace store::schema {

// Before anything else, on every open: the write-ahead log, foreign keys, delete
// triggers for rows that INSERT OR REPLACE removes (the statistics counters
// follow them), and the settings table.
inline constexpr const char* CONNECTION_AND_META =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA recursive_triggers = ON;"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The tables of the first release, with their original columns only; the
// later columns follow through ensure_column.
inline constexpr const char* BASE_TABLES =
    "CREATE TABLE IF NOT EXISTS scans ("
    "scan_id TEXT PRIMARY KEY, message_hash TEXT NOT NULL, cache_key TEXT NOT NULL, account_hash TEXT NOT NULL, "
    "ts_unix INTEGER NOT NULL, sender_ref TEXT NOT NULL DEFAULT '', sender_domain TEXT NOT NULL, "
    "label TEXT NOT NULL, malicious_prob REAL NOT NULL, type_label TEXT NOT NULL, tactics TEXT NOT NULL, "
    "injection_prob REAL NOT NULL, bundle_version TEXT NOT NULL, explanation BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS scans_by_hash ON scans (message_hash, account_hash, ts_unix);"
    "CREATE INDEX IF NOT EXISTS scans_by_cache ON scans (cache_key, account_hash, ts_unix);"
    "CREATE TABLE IF NOT EXISTS feedback ("
    "id INTEGER PRIMARY KEY, scan_id TEXT NOT NULL, action TEXT NOT NULL, note BLOB, ts_unix INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS allowlist (sender_ref TEXT PRIMARY KEY, ts_unix INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS blocklist (sender_ref TEXT PRIMARY KEY, ts_unix INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sender_history ("
    "addr_hash TEXT NOT NULL, name_hash TEXT NOT NULL, domain_hash TEXT NOT NULL, ts_unix INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS sender_by_addr ON sender_history (addr_hash);"
    "CREATE INDEX IF NOT EXISTS sender_by_name ON sender_history (name_hash);"
    "CREATE TABLE IF NOT EXISTS clients ("
    "client_id TEXT PRIMARY KEY, client TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, "
    "created_unix INTEGER NOT NULL, last_used_unix INTEGER);";

struct AddedColumn {
  const char* table;
  const char* column;
  const char* declaration;
};
inline constexpr AddedColumn ADDED_COLUMNS[] = {
    {"scans", "scan_trigger", "TEXT NOT NULL DEFAULT 'open'"},
    {"sender_history", "message_hash", "TEXT NOT NULL DEFAULT ''"},
    {"scans", "provider", "TEXT NOT NULL DEFAULT ''"},
    {"scans", "total_ms", "INTEGER"},
};

inline constexpr const char* SCANS_BY_TIME = "CREATE INDEX IF NOT EXISTS scans_by_time ON scans (ts_unix);";

inline constexpr const char* EMAILS_EXISTS = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'emails'";

inline constexpr const char* EMAILS =
    "CREATE TABLE IF NOT EXISTS emails ("
    "account_hash TEXT NOT NULL, message_hash TEXT NOT NULL, first_ts INTEGER NOT NULL, last_ts INTEGER NOT NULL, "
    "label TEXT NOT NULL, PRIMARY KEY (account_hash, message_hash)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS emails_by_first ON emails (first_ts);"
    "CREATE INDEX IF NOT EXISTS scans_by_provider ON scans (provider, account_hash, message_hash, ts_unix);";

// One row per (account, message): first and latest scan time, and the label
// of the latest scan, the later-inserted one among equal times.
inline constexpr const char* FILL_EMAILS =
    "INSERT OR IGNORE INTO emails (account_hash, message_hash, first_ts, last_ts, label) "
    "SELECT account_hash, message_hash, MIN(ts_unix), MAX(ts_unix), "
    "(SELECT l.label FROM scans AS l WHERE l.account_hash = s.account_hash AND l.message_hash = s.message_hash "
    "ORDER BY l.ts_unix DESC, l.rowid DESC LIMIT 1) "
    "FROM scans AS s GROUP BY account_hash, message_hash";

inline constexpr const char* SENDER_UNIQUE_EXISTS =
    "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'sender_by_address_message'";

// Older files may hold the same (address, message) twice, which would stop the
// unique index from being built: keep the newest row of each pair.
inline constexpr const char* DEDUPLICATE_SENDER_HISTORY =
    "DELETE FROM sender_history WHERE message_hash != '' AND EXISTS ("
    "SELECT 1 FROM sender_history AS n WHERE n.addr_hash = sender_history.addr_hash "
    "AND n.message_hash = sender_history.message_hash "
    "AND (n.ts_unix > sender_history.ts_unix OR (n.ts_unix = sender_history.ts_unix AND n.rowid > sender_history.rowid)))";

inline constexpr const char* SENDER_UNIQUE =
    "DROP INDEX IF EXISTS sender_by_message;"
    "CREATE UNIQUE INDEX IF NOT EXISTS sender_by_address_message ON sender_history (addr_hash, message_hash) "
    "WHERE message_hash != '';";

// Indexes for statistics queries that would otherwise read a whole table or
// look every row up: the time range of a trigger, the latest scan of a
// provider, the earliest flagged e-mail, and the e-mails with their labels in
// the order they were first seen (time ranges, the first n e-mails of a
// milestone, the n-th e-mail's time). The last replaces a narrower index of
// earlier stores that could not give that order without sorting.
inline constexpr const char* STATISTICS_INDEXES =
    "CREATE INDEX IF NOT EXISTS scans_by_trigger ON scans (scan_trigger, ts_unix);"
    "CREATE INDEX IF NOT EXISTS scans_by_provider_time ON scans (provider, ts_unix);"
    "CREATE INDEX IF NOT EXISTS emails_flagged_by_first ON emails (first_ts) WHERE label != 'safe';"
    "DROP INDEX IF EXISTS emails_by_first_label;"
    "CREATE INDEX IF NOT EXISTS emails_by_first_order ON emails (first_ts, account_hash, message_hash, label);";

inline constexpr const char* INSERT_SETTING_IF_MISSING = "INSERT OR IGNORE INTO meta (key, value) VALUES (?1, ?2)";
inline constexpr const char* REPLACE_SETTING =
    "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

}  // namespace store::schema
