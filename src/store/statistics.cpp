/*
 * Read-only aggregate queries over emails, scans and the counter tables. Most go through one_row,
 * which locks the store, runs a query that always yields one row, and reads its first N columns as
 * nullable integers. The others step through many rows under the lock themselves. Integers from
 * SQL become unsigned counts with negatives read as zero. Unsigned limits are capped at INT64_MAX
 * before they are bound, because parameters bind as signed 64-bit.
 */
#include "store/statistics.h"

#include <algorithm>
#include <limits>

#include "store/statement.h"

namespace store {

using detail::prepared;

namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

// -3 becomes 0.
uint64_t count_of(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }
// A count above INT64_MAX, such as UINT64_MAX, binds as INT64_MAX, which in a LIMIT means no
// practical limit.
int64_t capped(uint64_t n) { return n > static_cast<uint64_t>(I64_MAX) ? I64_MAX : static_cast<int64_t>(n); }

// One row of integers (NULL read as none) from a statement that always gives one.
template <size_t N, typename... Args>
core::Result<std::array<std::optional<int64_t>, N>> one_row(Store& s, const char* sql, const Args&... args) {
  // Value-initialised, so every entry starts empty.
  std::array<std::optional<int64_t>, N> out{};
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(prepared(*guard, sql, args...));
  // An aggregate with no GROUP BY yields one row even over an empty table, so a missing row is an
  // internal error.
  HALVESTA_TRY(st.expect_row());
  // A NULL column reads as none; any value that is neither NULL nor an integer fails as Corrupt.
  for (size_t i = 0; i < N; ++i) out[i] = HALVESTA_TRY(st.optional_integer(static_cast<int>(i)));
  return out;
}

}  // namespace

core::Result<std::optional<int64_t>> oldest_scan_ts(Store& s) {
  // MIN over no rows is NULL, so an empty scans table gives none.
  auto r = HALVESTA_TRY(one_row<1>(s, "SELECT MIN(ts_unix) FROM scans"));
  return r[0];
}

core::Result<LabelTotals> label_totals(Store& s) {
  // From the per-label counters: one row per distinct label, not per e-mail.
  auto r = HALVESTA_TRY(one_row<5>(s,
                                   "SELECT COALESCE(SUM(emails), 0), COALESCE(SUM(emails * (label != 'safe')), 0), "
                                   "COALESCE(SUM(emails * (label = 'safe')), 0), COALESCE(SUM(emails * (label = 'suspicious')), 0), "
                                   "COALESCE(SUM(emails * (label = 'dangerous')), 0) FROM email_label_counts"));
  // A comparison yields 1 or 0, so emails * (label = 'x') counts only the rows with that label.
  // The rows (safe, 3) and (dangerous, 2) give all 5, not_safe 2, safe 3, suspicious 0 and
  // dangerous 2. COALESCE turns the NULL sum of an empty table into 0.
  auto v = [&](size_t i) { return count_of(r[i].value_or(0)); };
  return LabelTotals{v(0), v(1), v(2), v(3), v(4)};
}

core::Result<std::optional<std::pair<int64_t, int64_t>>> trigger_time_range(Store& s, std::string_view trigger) {
  // Two subqueries, so that each reads one end of scans_by_trigger; MIN and MAX
  // in one select would read every scan with that trigger.
  auto r = HALVESTA_TRY(one_row<2>(s,
                                   "SELECT (SELECT MIN(ts_unix) FROM scans WHERE scan_trigger = ?1), "
                                   "(SELECT MAX(ts_unix) FROM scans WHERE scan_trigger = ?1)",
                                   trigger));
  // A NULL end means no scan with this trigger had a time.
  if (!r[0] || !r[1]) return std::optional<std::pair<int64_t, int64_t>>();
  return std::optional<std::pair<int64_t, int64_t>>(std::pair(*r[0], *r[1]));
}

core::Result<std::optional<uint32_t>> recent_total_ms(Store& s, uint64_t n) {
  std::vector<int64_t> values;
  {
    auto guard = HALVESTA_TRY(s.lock());
    // rowid DESC orders scans with equal ts_unix, newest insert first; n = 0 binds LIMIT 0 and
    // gives none.
    auto st = HALVESTA_TRY(prepared(*guard,
                                    "SELECT total_ms FROM scans WHERE total_ms IS NOT NULL ORDER BY ts_unix DESC, rowid DESC "
                                    "LIMIT ?1",
                                    capped(n)));
    for (;;) {
      auto step = HALVESTA_TRY(st.step());
      if (step == sql::Step::Done) break;
      int64_t v = 0;
      v = HALVESTA_TRY(st.integer(0));
      values.push_back(v);
    }
  }
  if (values.empty()) return std::optional<uint32_t>();
  std::sort(values.begin(), values.end());
  // For {10, 20, 30} mid is 1 and the median is 20. For {10, 20, 31, 40} it is (20 + 31) / 2 = 25,
  // rounded toward zero.
  size_t mid = values.size() / 2;
  // The sum of two 64-bit values is taken in 128 bits so that it cannot overflow.
  __int128 median = values.size() % 2 ? __int128{values[mid]}
                                      : (__int128{values[mid - 1]} + __int128{values[mid]}) / 2;
  // A negative median reads as 0; one above UINT32_MAX gives none.
  if (median < 0) return std::optional<uint32_t>(0);
  if (median > __int128{UINT32_MAX}) return std::optional<uint32_t>();
  return std::optional<uint32_t>(static_cast<uint32_t>(median));
}

core::Result<std::vector<ProviderStat>> provider_stats(Store& s) {
  std::vector<ProviderStat> out;
  // The lock is held through the whole loop, because every row is read from the statement under
  // it.
  auto guard = HALVESTA_TRY(s.lock());
  // The counts from the per-provider counters; the latest scan from the newest
  // end of scans_by_provider_time, skipping scans whose e-mail has no row
  // (none, unless an older file lost some).
  auto st = HALVESTA_TRY(prepared(*guard,
                                  "SELECT c.provider, c.emails, c.flagged, (SELECT s.ts_unix FROM scans AS s "
                                  "WHERE s.provider = c.provider AND EXISTS (SELECT 1 FROM emails AS e "
                                  "WHERE e.account_hash = s.account_hash AND e.message_hash = s.message_hash) "
                                  "ORDER BY s.ts_unix DESC LIMIT 1) FROM provider_counts AS c WHERE c.emails > 0 "
                                  "ORDER BY c.provider"));
  for (;;) {
    auto step = HALVESTA_TRY(st.step());
    if (step == sql::Step::Done) break;
    ProviderStat p;
    int64_t v = 0;
    p.provider = HALVESTA_TRY(st.text(0));
    v = HALVESTA_TRY(st.integer(1));
    // Counters that are negative read as zero.
    p.emails = count_of(v);
    v = HALVESTA_TRY(st.integer(2));
    p.flagged = count_of(v);
    p.last_ts = HALVESTA_TRY(st.integer(3));
    out.push_back(std::move(p));
  }
  return out;
}

core::Result<DayCount> emails_since(Store& s, int64_t t) {
  auto r = HALVESTA_TRY(
      one_row<2>(s, "SELECT COUNT(*), COALESCE(SUM(label != 'safe'), 0) FROM emails WHERE first_ts >= ?1", t));
  return DayCount{count_of(r[0].value_or(0)), count_of(r[1].value_or(0))};
}

core::Result<std::optional<int64_t>> first_flagged_ts(Store& s) {
  // With no flagged e-mail MIN is NULL, giving none.
  auto r = HALVESTA_TRY(one_row<1>(s, "SELECT MIN(first_ts) FROM emails WHERE label != 'safe'"));
  return r[0];
}

core::Result<uint64_t> flagged_in_first(Store& s, uint64_t n) {
  // The inner query takes the first n e-mails in the documented order, and the outer one sums
  // their 1/0 flags; n = 0 gives 0.
  auto r = HALVESTA_TRY(one_row<1>(s,
                                   "SELECT COALESCE(SUM(flag), 0) FROM (SELECT label != 'safe' AS flag FROM emails "
                                   "ORDER BY first_ts, account_hash, message_hash LIMIT ?1)",
                                   capped(n)));
  return count_of(r[0].value_or(0));
}

core::Result<std::vector<DayCount>> email_day_counts(Store& s, const std::vector<int64_t>& boundaries) {
  // Fewer than two boundaries bound no interval.
  if (boundaries.size() < 2) return std::vector<DayCount>();
  const size_t k = boundaries.size() - 1;
  std::vector<DayCount> out(k);
  auto guard = HALVESTA_TRY(s.lock());
  // SQL only filters to the overall range [front, back); the split into intervals is done below.
  auto st = HALVESTA_TRY(prepared(*guard,
                                  "SELECT first_ts, label != 'safe' FROM emails WHERE first_ts >= ?1 AND first_ts < ?2",
                                  boundaries.front(), boundaries.back()));
  for (;;) {
    auto step = HALVESTA_TRY(st.step());
    if (step == sql::Step::Done) break;
    int64_t first_ts = 0, flagged = 0;
    first_ts = HALVESTA_TRY(st.integer(0));
    flagged = HALVESTA_TRY(st.integer(1));
    // The last boundary at or before first_ts.
    auto it = std::upper_bound(boundaries.begin(), boundaries.end(), first_ts);
    // These two skips keep i within 0..k-1 for a time before the first boundary or at or after the
    // last.
    if (it == boundaries.begin()) continue;
    size_t i = static_cast<size_t>(it - boundaries.begin()) - 1;
    if (i >= k) continue;
    out[i].emails += 1;
    if (flagged != 0) out[i].flagged += 1;
  }
  return out;
}

core::Result<std::optional<int64_t>> email_ts_at(Store& s, int64_t n) {
  // n = 0 names no e-mail.
  if (n == 0) return std::optional<int64_t>();
  // n = 1 gives offset 0, the earliest e-mail. A negative n becomes an offset past every row, so
  // it yields none.
  int64_t offset = n < 0 ? I64_MAX : n - 1;
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(prepared(
      *guard, "SELECT first_ts FROM emails ORDER BY first_ts, account_hash, message_hash LIMIT 1 OFFSET ?1", offset));
  auto step = HALVESTA_TRY(st.step());
  // Fewer than n e-mails give none.
  if (step == sql::Step::Done) return std::optional<int64_t>();
  auto v = HALVESTA_TRY(st.integer(0));
  return std::optional<int64_t>(v);
}

}  // namespace store
