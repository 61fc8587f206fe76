// The events step of the sync round: the rows after the two cursors become
// export items, sent in batches; a batch counts as sent when the console took
// it or refused it as invalid, and only then do the cursors pass it.
#include <algorithm>
#include <limits>
#include <vector>

#include "api/console/events.h"
#include "api/console/console_settings.h"
#include "api/console/sync_round.h"
#include "core/log.h"
#include "api/state/state.h"
#include "store/scans.h"
#include "store/settings.h"

namespace api::console {
namespace {

using Json = core::json::Value;

// Keeps the row id even when no event is made, so the cursors still pass rows that are skipped.
struct ExportItem {
  enum class Kind { Scan, Feedback };
  Kind kind;
  int64_t id;
  std::optional<state::ConsoleEvent> event;  // none: too old, or a row that makes no event
};

std::optional<state::ConsoleEvent> event_within(const store::ScanRow& scan, std::string_view action,
                                                int64_t age_bound) {
  if (scan.ts_unix < age_bound) return std::nullopt;
  return state::console_event_from_scan(scan, action);
}

// Reads at most ROWS_PER_READ scans and ROWS_PER_READ feedback rows. Scans come first, so one
// batch may hold both kinds.
core::Result<std::vector<ExportItem>> read_items(store::Store& s, int64_t scan_cursor, int64_t feedback_cursor,
                                                 int64_t age_bound) {
  auto scans = HALVESTA_TRY(store::scans_after(s, scan_cursor, ROWS_PER_READ));
  auto feedback = HALVESTA_TRY(store::feedback_after(s, feedback_cursor, ROWS_PER_READ));
  std::vector<ExportItem> items;
  items.reserve(scans.size() + feedback.size());
  for (const auto& [row, rowid] : scans)
    items.push_back({ExportItem::Kind::Scan, rowid, event_within(row, "none", age_bound)});
  for (const auto& f : feedback)
    items.push_back({ExportItem::Kind::Feedback, f.id, event_within(f.scan, f.action, age_bound)});
  return items;
}

// The same end state as writing each item's cursor in turn.
core::Result<void> move_cursors_past(store::Store& s, const ExportItem* begin, const ExportItem* end) {
  std::optional<int64_t> scan, feedback;
  // The last id of each kind in the range wins. For example, items S5, S6, F3 set the scan cursor
  // to 6 and the feedback cursor to 3.
  for (const ExportItem* it = begin; it != end; ++it) (it->kind == ExportItem::Kind::Scan ? scan : feedback) = it->id;
  // The scan cursor is written first. If the feedback write then fails, the scan cursor has
  // already moved.
  if (scan)
    HALVESTA_TRY(store::set_setting(s, SCAN_CURSOR_SETTING, std::to_string(*scan)));
  if (feedback) return store::set_setting(s, FEEDBACK_CURSOR_SETTING, std::to_string(*feedback));
  return {};
}

int64_t age_bound_at(uint64_t now_unix) {
  // Clamped so that the cast stays in the signed range. Rows older than now minus
  // EVENT_MAX_AGE_SECS make no event.
  const auto now = static_cast<int64_t>(std::min<uint64_t>(now_unix, std::numeric_limits<int64_t>::max()));
  return now - EVENT_MAX_AGE_SECS;
}

}  // namespace

core::Result<void> upload_events(state::AppState& state, const report::ConsoleClient& client) {
  store::Store& s = *state.store;
  auto scan_cursor = HALVESTA_TRY(read_cursor(s, SCAN_CURSOR_SETTING));
  auto feedback_cursor = HALVESTA_TRY(read_cursor(s, FEEDBACK_CURSOR_SETTING));
  // A missing or unreadable cursor restarts from the newest rows instead of uploading everything.
  if (!scan_cursor || !feedback_cursor) return skip_cursors_to_newest(s);
  // With reporting off the cursors follow the newest rows, so turning reporting on later sends
  // nothing older.
  if (state::policy(state).reporting == policy::ReportingLevel::Off) return skip_cursors_to_newest(s);

  auto items = HALVESTA_TRY(read_items(s, *scan_cursor, *feedback_cursor, age_bound_at(state.now_unix())));

  for (size_t start = 0; start < items.size(); start += EVENTS_PER_BATCH) {
    const ExportItem* begin = items.data() + start;
    const ExportItem* end = items.data() + std::min(items.size(), start + EVENTS_PER_BATCH);
    Json events = Json::array();
    for (const ExportItem* it = begin; it != end; ++it)
      if (it->event) events.push_back(state::console_event_json(*it->event));
    // A batch of skipped items only sends nothing, but the cursors still pass it.
    if (!events.empty()) {
      auto sent = report::send_request(client, "POST", "events", Json{{"events", std::move(events)}});
      if (!sent) {
        const report::ConsoleError& e = sent.error();
        const bool refused = e.kind == report::ConsoleError::Kind::Refused;
        // The console says reporting is off, so every pending row is skipped.
        if (refused && e.code == "reporting_off") return skip_cursors_to_newest(s);
        // Any other error returns before the cursors move, so the same batch is read again next
        // round.
        if (!refused || e.code != "invalid_events") return report::to_error(e);
        core::logger("api::console")->warn("the console refused a metadata batch; it is dropped");
      }
    }
    // The cursors move after each batch, so a later failure keeps the earlier batches sent.
    HALVESTA_TRY(move_cursors_past(s, begin, end));
  }
  return {};
}

}  // namespace api::console
