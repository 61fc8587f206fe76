// POST /v1/feedback: mark a scanned message safe or phishing, block its
// sender, or report it to the company console.
#include "api/routes/feedback_request.h"
#include "api/state/hold.h"
#include "core/log.h"
#include "api/routes/routes.h"
#include "api/state/state.h"
#include "core/text.h"
#include "report/console.h"
#include "store/records.h"
#include "store/scans.h"

namespace api::routes {
namespace {

constexpr const char* LOG_TARGET = "api::routes";

// The full error goes to the log; the caller sees only "internal error".
http::Response internal_error(std::string_view prefix, const core::Error& e) {
  core::logger(LOG_TARGET)->error("{}{}", prefix, e.message());
  return error_response(500, "internal error");
}

// Sends the held message with its stored result; nothing when the console took it.
std::optional<http::Response> send_report(state::AppState& state, const FeedbackRequest& request,
                                          const store::StoredScan& scan) {
  // Checked in order: reporting must be MetadataAndReports, the device must be enrolled, and the
  // message must still be held. Each failure has its own status.
  if (state::policy(state).reporting != policy::ReportingLevel::MetadataAndReports)
    return error_response(403, "reporting to IT is turned off by your company policy");
  const state::ConsoleLink console = state::console(state);
  if (!console) return error_response(503, "this computer is not enrolled with a company console");
  const std::shared_ptr<const std::string> held = state::held_message(state, request.scan_id);
  if (!held) return error_response(409, "the message is no longer held for reporting; scan it again, then report it");

  // The scan's stored result becomes the report's explanation; an unreadable one is an internal
  // error.
  auto explanation = core::json::parse(scan.result_json);
  if (!explanation) return internal_error("store read failed: ", explanation.error());
  const core::json::Value upload =
      report_upload_json(ReportUpload{std::move(*explanation), *held, request.note.value_or("")});
  // The request runs to the console's answer even when the route has already
  // answered 408: a report the console took is then still stored below, so a
  // retry by the user does not report it twice.
  auto sent = report::send_json(*console, "POST", "reports", upload, REPORT_TIMEOUT_SECS);
  // A failed send answers 502, and the caller returns at once, so no feedback row is stored for an
  // unsent report.
  if (!sent) {
    const std::string text = report::console_error_text(sent.error());
    core::logger(LOG_TARGET)->warn("report not sent: {}", text);
    return error_response(502, "the report could not be sent: " + text);
  }
  return std::nullopt;
}

}  // namespace

// Steps, each able to end the request: parse the body, check the action and note, require company
// mode for report, look up the scan, send the report, store the feedback, then update a sender
// list. Because the report goes before the feedback is stored, a refused report leaves nothing
// stored.
http::Response handle_feedback(state::AppState& state, std::string_view body) {
  auto read = core::json::read<FeedbackRequest>(body);
  if (!read) return error_response(400, "invalid feedback request: " + read.error().message());
  const FeedbackRequest& request = *read;

  const std::string& action = request.action;
  const bool report = action == "report";
  if (action != "mark_safe" && action != "mark_phish" && action != "block_sender" && !report)
    return error_response(400, "action must be mark_safe, mark_phish, block_sender or report");
  // Counted in scalar values, so 500 characters of multi-byte text pass even though they take more
  // bytes.
  if (request.note && core::text::scalar_count(*request.note) > NOTE_MAX_CHARS)
    return error_response(400, "note is limited to 500 characters");
  if (report && state::policy(state).mode == policy::PolicyMode::Individual)
    return error_response(400, "report is available in company mode only");

  // A store error gives 500; a scan that does not exist gives 404.
  auto found = store::scan_by_id(*state.store, request.scan_id);
  if (!found) return internal_error("store read failed: ", found.error());
  if (!*found) return error_response(404, "unknown scan_id");
  const store::StoredScan& scan = **found;

  if (report) {
    if (auto refused = send_report(state, request, scan)) return std::move(*refused);
  }

  if (auto added = store::add_feedback(*state.store, request.scan_id, action, request.note); !added)
    return internal_error("feedback failed: ", added.error());
  const std::string& sender = scan.row.sender_ref;
  // Only mark_safe, which allows the sender, and block_sender, which blocks it, touch a list; a
  // scan with no sender is skipped.
  if (!sender.empty() && (action == "mark_safe" || action == "block_sender")) {
    const auto list = action == "mark_safe" ? store::SenderList::Allow : store::SenderList::Block;
    if (auto listed = store::add_to_list(*state.store, list, sender); !listed)
      return internal_error("feedback failed: ", listed.error());
  }
  return json_response(200, core::json::Value{{"ok", true}});
}

}  // namespace api::routes
