#pragma once
// Read-only counts over the plain columns of `emails` and `scans`, for the
// status snapshot, the milestones and the app's statistics. An e-mail is one
// row of `emails` (one message of one account); it is flagged when its latest
// label is not "safe". "The first n e-mails" are in the order first_ts, then
// account_hash, then message_hash. The label totals and the provider table
// read the counters that triggers keep beside those tables (counters.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace store {

struct LabelTotals {
  uint64_t all = 0;
  uint64_t not_safe = 0;
  uint64_t safe = 0;
  uint64_t suspicious = 0;
  uint64_t dangerous = 0;
  bool operator==(const LabelTotals&) const = default;
};

struct ProviderStat {
  std::string provider;
  uint64_t emails = 0;   // distinct e-mails scanned from the provider
  uint64_t flagged = 0;  // of them flagged by their current label
  int64_t last_ts = 0;   // latest scan from the provider
  bool operator==(const ProviderStat&) const = default;
};

struct DayCount {
  uint64_t emails = 0;
  uint64_t flagged = 0;
  bool operator==(const DayCount&) const = default;
};

core::Result<std::optional<int64_t>> oldest_scan_ts(Store& s);
core::Result<LabelTotals> label_totals(Store& s);
// Earliest and latest time of the scans with this trigger ("list", "open").
core::Result<std::optional<std::pair<int64_t, int64_t>>> trigger_time_range(Store& s, std::string_view trigger);
// Median total time of the latest n timed scans (the mean of the two middle
// values, rounded toward zero, for an even count); none without any, or when
// the median does not fit 32 bits.
core::Result<std::optional<uint32_t>> recent_total_ms(Store& s, uint64_t n);
// Ordered by provider; scans without a provider are left out.
core::Result<std::vector<ProviderStat>> provider_stats(Store& s);
// E-mails first seen at or after t, and how many of them are flagged.
core::Result<DayCount> emails_since(Store& s, int64_t t);
core::Result<std::optional<int64_t>> first_flagged_ts(Store& s);
core::Result<uint64_t> flagged_in_first(Store& s, uint64_t n);
// K + 1 ascending boundaries give K counts; an e-mail counts in the interval
// [boundary i, boundary i+1) of its first scan.
core::Result<std::vector<DayCount>> email_day_counts(Store& s, const std::vector<int64_t>& boundaries);
// First-seen time of the n-th e-mail, counted from 1.
core::Result<std::optional<int64_t>> email_ts_at(Store& s, int64_t n);

}  // namespace store
