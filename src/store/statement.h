#pragma once
// Shorthands for the many store operations that run one statement under the
// store's lock with positional parameters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/store.h"

namespace store::detail {

// A value bound as a BLOB rather than as text.
struct Blob {
  std::string_view bytes;
};

inline core::Result<void> bind_value(sql::Statement& st, int i, int64_t v) { return st.bind(i, v); }
inline core::Result<void> bind_value(sql::Statement& st, int i, std::string_view v) { return st.bind(i, v); }
inline core::Result<void> bind_value(sql::Statement& st, int i, const std::string& v) { return st.bind(i, std::string_view(v)); }
inline core::Result<void> bind_value(sql::Statement& st, int i, const char* v) { return st.bind(i, std::string_view(v)); }
inline core::Result<void> bind_value(sql::Statement& st, int i, Blob v) { return st.bind_blob(i, v.bytes); }
inline core::Result<void> bind_value(sql::Statement& st, int i, std::nullopt_t) { return st.bind_null(i); }
// An optional BLOB: NULL when absent.
inline core::Result<void> bind_value(sql::Statement& st, int i, const std::optional<std::string>& v) {
  return v ? st.bind_blob(i, *v) : st.bind_null(i);
}

template <typename... Args>
core::Result<void> bind_all(sql::Statement& st, const Args&... args) {
  int i = 0;
  core::Result<void> out;
  // Stops at the first failure.
  ((out ? (void)(out = bind_value(st, ++i, args)) : (void)0), ...);
  return out;
}

// Prepares `sql` on the locked connection and binds `args`.
template <typename... Args>
core::Result<sql::Statement> prepared(sql::Connection& c, const char* sql, const Args&... args) {
  auto st = HALVESTA_TRY(c.prepare(sql));
  HALVESTA_TRY(bind_all(st, args...));
  return st;
}

// Runs a statement that returns no rows.
template <typename... Args>
core::Result<void> execute(Store& s, const char* sql, const Args&... args) {
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(prepared(*guard, sql, args...));
  return st.run();
}

// The integer in column 0 of the first row; no row is an error.
template <typename... Args>
core::Result<int64_t> query_integer(Store& s, const char* sql, const Args&... args) {
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(prepared(*guard, sql, args...));
  HALVESTA_TRY(st.expect_row());
  return st.integer(0);
}

inline uint32_t clamp_u32(int64_t n) {
  return n <= 0 ? 0 : n > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(n);
}

}  // namespace store::detail
