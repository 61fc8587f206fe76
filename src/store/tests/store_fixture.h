#pragma once
// A store in a fresh temporary folder, and raw SQLite access to its file for
// setting up what the store's own operations never write.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/files.h"
#include "store/store.h"
#include "tests/peers/temp_dir.h"

namespace store::testing {

inline StoreKey test_key(uint8_t fill = 7) {
  std::array<uint8_t, KEY_BYTES> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(fill + i);
  return StoreKey(b);
}

struct TempDir : peers::TempDir {
  TempDir() : peers::TempDir("store-test") {}
};

// Runs SQL on the file through a connection of its own.
inline void raw_exec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &msg);
  std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(c);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The rows of a query, each as its columns joined by "|" (NULL as "NULL").
inline std::vector<std::string> raw_rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    ADD_FAILURE() << "open " << db;
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(c);
    sqlite3_close(c);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += '|';
      if (sqlite3_column_type(st, i) == SQLITE_NULL) row += "NULL";
      else row.append(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), sqlite3_column_bytes(st, i));
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

// The schema and every row of every table: what a dump of the file shows.
inline std::string dump(const std::filesystem::path& db) {
  std::string out;
  for (const auto& row : raw_rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name")) {
    out += row + "\n";
  }
  for (const auto& table : raw_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += "-- " + table + "\n";
    for (const auto& row : raw_rows(db, "SELECT * FROM " + table + " ORDER BY 1, 2")) out += row + "\n";
  }
  return out;
}

// Runs one statement with a BLOB bound to ?1.
inline void raw_exec_blob(const std::filesystem::path& db, const std::string& sql, const std::string& blob) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_close(c);
  ASSERT_EQ(rc, SQLITE_DONE);
}

inline std::string read_fixture(const std::string& name) {
  auto r = core::read_file(std::filesystem::path(HALVESTA_SOURCE_DIR) / "src/store/tests/fixtures" / name);
  EXPECT_TRUE(r) << name;
  return r ? *r : std::string();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    store_.reset();
    auto s = store::open(path(), test_key(), clock_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  std::filesystem::path path() const { return dir_.path() / "orvik.db"; }
  Store& s() { return *store_; }

  TempDir dir_;
  core::ManualClock clock_{1'700'000'000};
  std::unique_ptr<Store> store_;
};

}  // namespace store::testing
