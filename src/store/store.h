#pragma once
// The encrypted local store: one SQLite file ("orvik.db" in the data folder)
// with scans, per-e-mail summaries, feedback, sender lists, sender history,
// paired clients and settings.
//
// One connection behind one poisonable lock: every operation holds it only for
// its own statements, and hashing, encryption and JSON work run outside it. An
// operation that ends by an exception while holding the lock poisons the
// handle: every later call fails "store mutex poisoned" without touching the
// database. Statements are prepared once per connection and always bound,
// never built from values.
//
// The operations live beside their tables: scans.h, records.h, settings.h,
// statistics.h; the key and the crypto in key.h, key_credential.h, crypto.h.
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/locks.h"
#include "core/random.h"
#include "store/crypto.h"
#include "store/key.h"
#include "store/sqlite.h"

namespace store {

inline constexpr const char* STORE_FILE_NAME = "orvik.db";
inline constexpr const char* SCHEMA_VERSION = "2";
// The setting that holds the keyed hash of KEY_CHECK_TEXT, so that a store is
// never opened with a key other than the one that wrote it.
inline constexpr const char* KEY_CHECK_SETTING = "store.key_check";
inline constexpr const char* KEY_CHECK_TEXT = "halvesta store key check";

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const StoreKey& key() const { return key_; }
  const Cipher& cipher() const { return cipher_; }
  // The wall clock of feedback and list times.
  int64_t now_unix() const { return static_cast<int64_t>(clock_->now_unix()); }
  // The connection under the store's lock; fails "store mutex poisoned".
  core::Result<core::Mutex<sql::Connection>::Guard> lock() { return connection_.lock(); }

 private:
  friend core::Result<std::unique_ptr<Store>> open(const std::filesystem::path&, const StoreKey&, const core::Clock&);
  Store(const StoreKey& key, sql::Connection connection, const core::Clock& clock)
      : key_(key), cipher_(key), clock_(&clock), connection_("store mutex", std::move(connection)) {}

  StoreKey key_;
  Cipher cipher_;
  const core::Clock* clock_;
  core::Mutex<sql::Connection> connection_;
};

// Opens or creates the store at `path` and brings its schema up to date.
// Refuses, before changing anything, a file of another schema version and a
// file written under another key. New folders are made 0700 and a new file
// 0600 (its -wal and -shm files take the same mode).
// `clock` must outlive the store.
core::Result<std::unique_ptr<Store>> open(const std::filesystem::path& path, const StoreKey& key,
                                          const core::Clock& clock = core::SystemClock::instance());

// Adds `column` to `table` with `declaration` unless the table has it.
// `table`, `column` and `declaration` are fixed names of this module, never
// outside input: they are formatted into the SQL.
core::Result<void> ensure_column(sql::Connection& c, const char* table, const char* column, const char* declaration);

// Crypto with the store's key; none of them takes the lock.
core::Result<std::string> encrypt_blob(const Store& s, std::string_view plaintext);
core::Result<std::string> decrypt_blob(const Store& s, std::string_view blob);
std::string hmac_hex(const Store& s, std::string_view bytes);
std::string keyed_hash(const Store& s, std::string_view text);

}  // namespace store
