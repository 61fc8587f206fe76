#pragma once
// Fills a store file with n e-mails, one scan each, through bare SQLite: one
// e-mail every `step` seconds from `first_ts`, three accounts, 3 % dangerous
// and about 5 % suspicious, a quarter scanned from the list view, providers
// spread over "", "gmail", "outlook-web", "outlook-desktop" and `fifth_provider`.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

inline void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error(m);
  }
}

inline void fill_emails(const std::filesystem::path& file, int64_t n, int64_t first_ts, int64_t step,
                        const std::string& fifth_provider) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  exec(db, "PRAGMA synchronous = OFF; BEGIN");
  exec(db, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n - 1) +
               ") INSERT INTO emails SELECT 'account-' || (i % 3), lower(hex(randomblob(32))), " +
               std::to_string(first_ts) + " + i * " + std::to_string(step) + ", " + std::to_string(first_ts) +
               " + i * " + std::to_string(step) +
               " + 30, CASE WHEN abs(random()) % 100 < 3 THEN 'dangerous' WHEN abs(random()) % 100 < 8 THEN "
               "'suspicious' ELSE 'safe' END FROM k");
  exec(db,
       "INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_ref, sender_domain, "
       "label, malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation, scan_trigger, "
       "provider, total_ms) SELECT lower(hex(randomblob(16))), message_hash, lower(hex(randomblob(32))), "
       "account_hash, last_ts, lower(hex(randomblob(32))), 'example.com', label, 0.1, 'other', '[]', 0.0, '1', "
       "randomblob(120), CASE WHEN abs(random()) % 4 = 0 THEN 'list' ELSE 'open' END, "
       "CASE abs(random()) % 5 WHEN 0 THEN '' WHEN 1 THEN 'gmail' WHEN 2 THEN 'outlook-web' WHEN 3 THEN "
       "'outlook-desktop' ELSE '" +
           fifth_provider + "' END, 20 + abs(random()) % 400 FROM emails");
  exec(db, "COMMIT; ANALYZE");
  sqlite3_close(db);
}

}  // namespace bench
