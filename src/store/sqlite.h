#pragma once
// A thin layer over one SQLite connection: statements prepared once per
// connection and reused, bound by position, read with type checks.
//
// Every failure is a core::Error carrying SQLite's message and extended result
// code ("UNIQUE constraint failed: clients.token_hash (SQLite 2067)"), with a
// kind that follows the code (busy, corrupt, i/o, permission ...).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace store::sql {

core::Error error_of(sqlite3* db, int rc);

class Statement;

// Owns the connection and its prepared statements. Not thread-safe: the store
// serialises all use behind its lock.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  sqlite3* db() const { return db_; }

  // The prepared statement of `sql`, made on first use. `sql` must be a string
  // that lives as long as the program (a literal): its address is the cache key.
  // One Statement of a given `sql` at a time: dropping it resets the shared one.
  core::Result<Statement> prepare(const char* sql);
  // Runs one or more statements with no parameters and no rows to read.
  core::Result<void> exec(const char* sql);
  // A statement prepared for this call only (for names that are formatted in).
  core::Result<Statement> prepare_once(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

enum class Step { Row, Done };

// A prepared statement in use. Dropping it resets the statement and clears its
// bindings so that the next use starts afresh.
class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_) { o.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in the SQL ("?1").
  core::Result<void> bind(int index, int64_t value);
  core::Result<void> bind(int index, double value);
  core::Result<void> bind(int index, std::string_view text);
  core::Result<void> bind_blob(int index, std::string_view bytes);
  core::Result<void> bind_null(int index);

  core::Result<Step> step();
  // Steps a statement that returns no rows.
  core::Result<void> run();
  // Steps once and fails with "query returned no rows" when none comes.
  core::Result<void> expect_row();

  // Columns are numbered from 0. Typed readers fail on a value of another
  // storage class ("column 3 (ts_unix): invalid type null, expected integer").
  int type(int column) const { return sqlite3_column_type(stmt_, column); }
  core::Result<int64_t> integer(int column) const;
  core::Result<std::optional<int64_t>> optional_integer(int column) const;
  // REAL, or an INTEGER read as a double.
  core::Result<double> real(int column) const;
  core::Result<std::string> text(int column) const;
  // BLOB; TEXT is read as its bytes too.
  core::Result<std::string> blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  core::Error type_error(int column, std::string_view expected) const;
  core::Result<void> check_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;  // finalised on drop rather than kept in the cache
};

// BEGIN ... COMMIT, rolled back when dropped uncommitted.
class Transaction {
 public:
  static core::Result<Transaction> begin(Connection& c, const char* begin_sql = "BEGIN DEFERRED");
  Transaction(Transaction&& o) noexcept : c_(o.c_), open_(o.open_) { o.open_ = false; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  core::Result<void> commit();

 private:
  explicit Transaction(Connection& c) : c_(&c), open_(true) {}
  Connection* c_;
  bool open_;
};

}  // namespace store::sql
