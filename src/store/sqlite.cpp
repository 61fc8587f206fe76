/*
 * Wraps one SQLite connection. Connection prepares statements and caches them by the address of
 * their SQL text. It hands out Statement objects that reset and clear a cached statement when
 * dropped, or finalise one made by prepare_once. Transaction runs BEGIN and rolls back on drop
 * unless commit succeeded. Every failing result code becomes a core::Error through error_of, whose
 * kind follows the primary code.
 */
#include "store/sqlite.h"

#include <utility>

namespace store::sql {

namespace {

core::ErrorKind kind_of(int rc) {
  // The low byte of an extended code is its primary code: 2067 & 0xff = 19, SQLITE_CONSTRAINT,
  // which gives InvalidInput.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return core::ErrorKind::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return core::ErrorKind::Corrupt;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
      return core::ErrorKind::Io;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return core::ErrorKind::Permission;
    case SQLITE_NOMEM:
      return core::ErrorKind::OutOfMemory;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return core::ErrorKind::InvalidInput;
    default:
      return core::ErrorKind::Other;
  }
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    // Any other value, which is SQLITE_NULL among the storage classes, is named "null".
    default: return "null";
  }
}

}  // namespace

core::Error error_of(sqlite3* db, int rc) {
  // Without a connection only the code's own text and the given code are available.
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's last error may belong to another call when rc came from
  // a function that does not set it (a bind); then the code's own text serves.
  if (db && (code & 0xff) != (rc & 0xff)) {
    msg = sqlite3_errstr(rc);
    code = rc;
  }
  return core::Error(kind_of(code), msg + " (SQLite " + std::to_string(code) + ")");
}

// The source gives up its handle and cache, so its destructor neither finalises the statements nor
// closes the connection a second time.
Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {
  o.cache_.clear();
}

Connection::~Connection() {
  // Statements are finalised before the close, since sqlite3_close_v2 keeps a connection alive
  // while statements remain.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

core::Result<Statement> Connection::prepare(const char* sql) {
  // The key is the pointer, not the text: equal SQL at two addresses is prepared twice. A hit
  // returns the same sqlite3_stmt each time, unowned.
  if (auto it = cache_.find(sql); it != cache_.end()) return Statement(db_, it->second, false);
  sqlite3_stmt* stmt = nullptr;
  // -1 reads the SQL up to its NUL; SQLITE_PREPARE_PERSISTENT marks the statement as kept and
  // reused.
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  cache_.emplace(sql, stmt);
  return Statement(db_, stmt, false);
}

core::Result<Statement> Connection::prepare_once(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text need not end at its first NUL. The statement is owned and
  // finalised when the Statement is dropped.
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return Statement(db_, stmt, true);
}

core::Result<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  // The message from sqlite3_exec is freed unread; error_of reads the text from the connection
  // instead.
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Statement::~Statement() {
  // A moved-from Statement has a null handle and does nothing.
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // Resetting and clearing leaves the cached statement ready for the next prepare() of the same
    // SQL, with no stale row or parameter.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

core::Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

core::Result<void> Statement::bind(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
core::Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}
core::Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the binding.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
core::Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length BLOB must still be a BLOB, not NULL: give it a valid pointer.
  static const char empty = 0;
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}
core::Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

core::Result<Step> Statement::step() {
  int rc = sqlite3_step(stmt_);
  // Every other code, SQLITE_BUSY for one, becomes an error with its kind.
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return error_of(db_, rc);
}

core::Result<void> Statement::run() {
  // Rows, if any, are stepped over and discarded until SQLITE_DONE.
  for (;;) {
    auto s = HALVESTA_TRY(step());
    if (s == Step::Done) return {};
  }
}

core::Result<void> Statement::expect_row() {
  auto s = HALVESTA_TRY(step());
  // On success the statement stays on its first row for the column readers.
  if (s == Step::Done) return core::Error(core::ErrorKind::Internal, "query returned no rows");
  return {};
}

core::Error Statement::type_error(int column, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  // A null column name shows as "?".
  return core::Error(core::ErrorKind::Corrupt, "column " + std::to_string(column) + " (" + (name ? name : "?") +
                                                   "): invalid type " + type_name(type(column)) + ", expected " +
                                                   std::string(expected));
}

core::Result<int64_t> Statement::integer(int column) const {
  if (type(column) != SQLITE_INTEGER) return type_error(column, "integer");
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

core::Result<std::optional<int64_t>> Statement::optional_integer(int column) const {
  // SQL NULL is an empty optional; any other non-integer class fails.
  if (type(column) == SQLITE_NULL) return std::optional<int64_t>();
  if (type(column) != SQLITE_INTEGER) return type_error(column, "integer");
  return std::optional<int64_t>(sqlite3_column_int64(stmt_, column));
}

core::Result<double> Statement::real(int column) const {
  int t = type(column);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(column, "real");
  // sqlite3_column_double converts an INTEGER, so 3 reads as 3.0.
  return sqlite3_column_double(stmt_, column);
}

core::Result<std::string> Statement::text(int column) const {
  if (type(column) != SQLITE_TEXT) return type_error(column, "text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is read after the text pointer, so it counts the UTF-8 bytes, embedded NULs
  // included; a null pointer with length 0 gives "".
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

core::Result<std::string> Statement::blob(int column) const {
  int t = type(column);
  if (t != SQLITE_BLOB && t != SQLITE_TEXT) return type_error(column, "blob");
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  // A zero-length BLOB can come back as a null pointer, hence the "" with size 0.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

core::Result<Transaction> Transaction::begin(Connection& c, const char* begin_sql) {
  // When BEGIN fails no Transaction exists, so nothing will try to roll back.
  HALVESTA_TRY(c.exec(begin_sql));
  return Transaction(c);
}

Transaction::~Transaction() {
  // A failing rollback leaves nothing to do: SQLite has already rolled back
  // when it reports that no transaction is active.
  if (open_ && sqlite3_get_autocommit(c_->db()) == 0) (void)c_->exec("ROLLBACK");
}

core::Result<void> Transaction::commit() {
  auto r = c_->exec("COMMIT");
  // After a failed COMMIT (SQLITE_BUSY, say) open_ stays true, so dropping the Transaction still
  // rolls back.
  if (r) open_ = false;
  return r;
}

}  // namespace store::sql
