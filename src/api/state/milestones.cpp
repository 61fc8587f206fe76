/*
 * Decides which protection milestones are reached and which one the app should greet next.
 * candidates lists the count milestones in rising order, then first-flagged and days;
 * due_milestones takes each one's stored reach time or tests it against the store's statistics and
 * records the result, so a recorded reach time is not recomputed. Seen flags live apart under
 * "<key>.seen"; when "milestones.since" is absent, all reached milestones except the newest are
 * marked seen. Bundle versions are recorded on first sight, and the first version ever loaded
 * decides which later ones model_toast_due announces.
 */
#include "api/state/milestones.h"

#include <algorithm>

#include "api/state/pairing.h"
#include "api/state/state.h"
#include "api/state/status.h"
#include "store/settings.h"
#include "store/statistics.h"

namespace api::state {
namespace {

std::vector<Milestone> candidates() {
  std::vector<Milestone> out;
  for (uint64_t n : COUNT_MILESTONES) out.push_back({Milestone::Kind::Count, n});
  out.push_back({Milestone::Kind::FirstFlagged, 0});
  out.push_back({Milestone::Kind::Days, 0});
  return out;
}

std::string seen_key(const Milestone& m) { return milestone_key(m) + ".seen"; }

// When the data says the milestone is reached, and at what time.
core::Result<std::optional<int64_t>> test_milestone(store::Store& s, const Milestone& m, uint64_t total, int64_t now) {
  switch (m.kind) {
    case Milestone::Kind::Count:
      // Example: with 480 e-mails in all, the 500 milestone is not reached; with 520 its time is
      // whatever store::email_ts_at gives for n = 500.
      if (total < m.n) return std::optional<int64_t>();
      return store::email_ts_at(s, static_cast<int64_t>(m.n));
    case Milestone::Kind::FirstFlagged:
      return store::first_flagged_ts(s);
    case Milestone::Kind::Days: {
      auto oldest = HALVESTA_TRY(store::oldest_scan_ts(s));
      // Example: with the oldest scan at t, the milestone is reached once now ≥ t + 2,592,000, and
      // its recorded time is t + 2,592,000, not now.
      if (!oldest || *oldest > now - MILESTONE_DAYS_SECS) return std::optional<int64_t>();
      return std::optional<int64_t>(*oldest + MILESTONE_DAYS_SECS);
    }
  }
  return std::optional<int64_t>();
}

// A setting as a number; unreadable or missing counts as none.
std::optional<int64_t> setting_number(store::Store& s, const std::string& key) {
  auto value = store::get_setting(s, key);
  if (!value || !*value) return std::nullopt;
  return parse_decimal_i64(**value);
}

}  // namespace

std::string group_thousands(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Example: for "1234567" commas go before indexes 1 and 4, since 7−1 = 6 and 7−4 = 3 are
    // multiples of 3, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string milestone_key(const Milestone& m) {
  switch (m.kind) {
    case Milestone::Kind::Count: return "milestone.checked-" + std::to_string(m.n);
    case Milestone::Kind::FirstFlagged: return "milestone.first-orvik";
    case Milestone::Kind::Days: return "milestone.days-" + std::to_string(MILESTONE_DAYS);
  }
  return {};
}

std::string milestone_title(const Milestone& m) {
  switch (m.kind) {
    case Milestone::Kind::Count: return group_thousands(m.n) + " emails checked";
    case Milestone::Kind::FirstFlagged: return "First orvik caught";
    case Milestone::Kind::Days: return std::to_string(MILESTONE_DAYS) + " days of protected mail";
  }
  return {};
}

std::string milestone_text(const Milestone& m) {
  if (m.kind == Milestone::Kind::Count) return group_thousands(m.n) + " emails checked on this computer";
  return milestone_title(m);
}

core::Result<std::optional<int64_t>> milestone_reached_at(store::Store& s, const Milestone& m) {
  auto value = HALVESTA_TRY(store::get_setting(s, milestone_key(m)));
  if (!value) return std::optional<int64_t>();
  // A stored value that is not a decimal number reads as not reached, so due_milestones tests and
  // overwrites it.
  return parse_decimal_i64(*value);
}

core::Result<DueMilestones> due_milestones(store::Store& s, int64_t now) {
  DueMilestones out;
  auto totals = HALVESTA_TRY(store::label_totals(s));
  out.total = totals.all;

  for (const Milestone& m : candidates()) {
    auto at = HALVESTA_TRY(milestone_reached_at(s, m));
    if (!at) {
      auto tested = HALVESTA_TRY(test_milestone(s, m, out.total, now));
      if (!tested) continue;
      HALVESTA_TRY(store::set_setting(s, milestone_key(m), std::to_string(*tested)));
      at = tested;
    }
    out.reached.push_back({m, *at});
  }
  // Reversed, then a stable sort newest first: of milestones reached in the same
  // second, the later candidate comes first.
  std::reverse(out.reached.begin(), out.reached.end());
  std::stable_sort(out.reached.begin(), out.reached.end(),
                   [](const ReachedMilestone& a, const ReachedMilestone& b) { return a.at > b.at; });

  auto since = HALVESTA_TRY(store::get_setting(s, "milestones.since"));
  if (!since) {
    // Starting at 1 leaves only the newest reached milestone unseen, so one greeting remains and
    // the older ones are never shown.
    for (size_t i = 1; i < out.reached.size(); ++i) {
      HALVESTA_TRY(store::set_setting(s, seen_key(out.reached[i].milestone), "1"));
    }
    HALVESTA_TRY(store::set_setting(s, "milestones.since", std::to_string(now)));
  }

  for (const ReachedMilestone& r : out.reached) {
    auto seen = HALVESTA_TRY(store::get_setting(s, seen_key(r.milestone)));
    if (!seen) {
      out.due = r.milestone;
      break;
    }
  }
  if (out.due && out.due->kind == Milestone::Kind::Count) {
    auto flagged = HALVESTA_TRY(store::flagged_in_first(s, out.due->n));
    out.due_flagged = flagged;
  }
  out.next = next_count_milestone(out.total);
  return out;
}

core::Result<void> mark_milestone_seen(store::Store& s, const Milestone& m) {
  HALVESTA_TRY(store::set_setting(s, seen_key(m), "1"));
  auto at = HALVESTA_TRY(milestone_reached_at(s, m));
  if (!at) return {};
  for (const Milestone& other : candidates()) {
    auto other_at = HALVESTA_TRY(milestone_reached_at(s, other));
    // Dismissing one milestone also marks each one reached at or before it, so older pending
    // greetings are dropped with it.
    if (other_at && *other_at <= *at) {
      HALVESTA_TRY(store::set_setting(s, seen_key(other), "1"));
    }
  }
  return {};
}

std::optional<int64_t> bundle_seen_at(AppState& state) {
  const std::string version = bundle_version(state);
  if (version.empty()) return std::nullopt;
  const std::string key = "bundle_seen." + version;
  if (auto seen = setting_number(*state.store, key)) return seen;
  const auto now = static_cast<int64_t>(state.now_unix());
  (void)store::set_setting(*state.store, key, std::to_string(now));
  auto first = store::get_setting(*state.store, "bundle.first_version");
  if (!first || !*first) (void)store::set_setting(*state.store, "bundle.first_version", version);
  return now;
}

std::optional<std::string> model_toast_due(AppState& state) {
  if (!bundle_seen_at(state)) return std::nullopt;
  const std::string version = bundle_version(state);
  if (version.empty()) return std::nullopt;
  auto first = store::get_setting(*state.store, "bundle.first_version");
  // With no first version stored, the current one is taken as the first and nothing is announced.
  if (!first || !*first) {
    (void)store::set_setting(*state.store, "bundle.first_version", version);
    return std::nullopt;
  }
  if (**first == version) return std::nullopt;
  const std::string key = "toast.model." + version;
  auto given = store::get_setting(*state.store, key);
  // A failed read or an existing flag means no notice; the flag is written before the version is
  // returned, and a failed write suppresses it too.
  if (!given || *given) return std::nullopt;
  if (!store::set_setting(*state.store, key, "1")) return std::nullopt;
  return version;
}

}  // namespace api::state
