#include "store/counters.h"

#include <string>


namespace store {

namespace {

core::Result<bool> all_present(sql::Connection& c) {
  static const std::string query = [] {
    std::string q = "SELECT COUNT(*) FROM sqlite_master WHERE name IN (";
    for (size_t i = 0; i < std::size(schema::COUNTER_OBJECTS); ++i) {
      q += i ? ", '" : "'";
      q += schema::COUNTER_OBJECTS[i];
      q += "'";
    }
    return q + ")";
  }();
  auto st = c.prepare(query.c_str());
  if (!st) return std::move(st).error();
  HALVESTA_TRY(st->expect_row());
  auto n = st->integer(0);
  if (!n) return std::move(n).error();
  return *n == static_cast<int64_t>(std::size(schema::COUNTER_OBJECTS));
}

}  // namespace

core::Result<void> ensure_counters(sql::Connection& c) {
  auto present = all_present(c);
  if (!present) return std::move(present).error();
  if (*present) return {};
  // Created and filled together: counters created without their rows, or
  // filled without their triggers, would be wrong from then on.
  auto tx = sql::Transaction::begin(c, "BEGIN IMMEDIATE");
  if (!tx) return std::move(tx).error().context("apply schema");
  present = all_present(c);  // another handle may have been first
  if (!present) return std::move(present).error();
  if (*present) return tx->commit();
  if (auto r = c.exec(schema::DROP_COUNTERS); !r) return std::move(r).context("apply schema");
  if (auto r = c.exec(schema::COUNTER_TABLES); !r) return std::move(r).context("apply schema");
  if (auto r = c.exec(schema::COUNTER_TRIGGERS); !r) return std::move(r).context("apply schema");
  if (auto r = c.exec(schema::FILL_COUNTERS); !r) return std::move(r).context("fill the statistics counters");
  return tx->commit().context("apply schema");
}

}  // namespace store
