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
  auto st = HALVESTA_TRY(c.prepare(query.c_str()));
  HALVESTA_TRY(st.expect_row());
  auto n = HALVESTA_TRY(st.integer(0));
  return n == static_cast<int64_t>(std::size(schema::COUNTER_OBJECTS));
}

}  // namespace

core::Result<void> ensure_counters(sql::Connection& c) {
  if (HALVESTA_TRY(all_present(c))) return {};
  // Created and filled together: counters created without their rows, or
  // filled without their triggers, would be wrong from then on.
  auto tx = HALVESTA_TRY(sql::Transaction::begin(c, "BEGIN IMMEDIATE"), "apply schema");
  if (HALVESTA_TRY(all_present(c))) return tx.commit();  // another handle may have been first
  HALVESTA_TRY(c.exec(schema::DROP_COUNTERS), "apply schema");
  HALVESTA_TRY(c.exec(schema::COUNTER_TABLES), "apply schema");
  HALVESTA_TRY(c.exec(schema::COUNTER_TRIGGERS), "apply schema");
  HALVESTA_TRY(c.exec(schema::FILL_COUNTERS), "fill the statistics counters");
  return tx.commit().context("apply schema");
}

}  // namespace store
