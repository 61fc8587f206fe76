#pragma once
// Milestones of protection that the app window congratulates on once each: a
// number of e-mails checked, the first e-mail not judged safe, thirty days of
// protected mail. Reach times and dismissals live in the store's settings, so
// each is shown once across restarts. Also the first sight of each model
// bundle version and the one-time notice of a newly installed model.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace api::state {

struct AppState;

inline constexpr std::array<uint64_t, 6> COUNT_MILESTONES = {100, 500, 1000, 5000, 10000, 50000};
inline constexpr uint64_t MILESTONE_DAYS = 30;
inline constexpr int64_t MILESTONE_DAYS_SECS = 2'592'000;

struct Milestone {
  enum class Kind { Count, FirstFlagged, Days };
  Kind kind = Kind::Count;
  uint64_t n = 0;  // Count only
  bool operator==(const Milestone&) const = default;
};

struct ReachedMilestone {
  Milestone milestone;
  int64_t at = 0;
  bool operator==(const ReachedMilestone&) const = default;
};

struct DueMilestones {
  std::optional<uint64_t> next;
  std::optional<Milestone> due;
  std::vector<ReachedMilestone> reached;  // newest first
  uint64_t total = 0;
  uint64_t due_flagged = 0;  // of the first n e-mails of a due count milestone
};

// "1,000" for 1000; no separator below 1000.
std::string group_thousands(uint64_t n);

std::string milestone_key(const Milestone& m);
std::string milestone_title(const Milestone& m);
std::string milestone_text(const Milestone& m);

core::Result<std::optional<int64_t>> milestone_reached_at(store::Store& s, const Milestone& m);
core::Result<DueMilestones> due_milestones(store::Store& s, int64_t now);
core::Result<void> mark_milestone_seen(store::Store& s, const Milestone& m);

// When this agent first had the loaded version; records it on first sight.
std::optional<int64_t> bundle_seen_at(AppState& state);
// The version to announce as a new model, at most once per version and never
// for the first model an agent loads.
std::optional<std::string> model_toast_due(AppState& state);

}  // namespace api::state
