#pragma once
// The body of POST /v1/feedback, and the report a "report" action sends to the
// company console.
#include <cstddef>
#include <optional>
#include <string>

#include "core/json.h"

namespace api::routes {

// Counted in Unicode scalar values, not bytes.
inline constexpr size_t NOTE_MAX_CHARS = 500;
// The console request of a report; the route's own limit is longer.
inline constexpr long REPORT_TIMEOUT_SECS = 45;

struct FeedbackRequest {
  std::string scan_id;
  std::string action;  // "mark_safe", "mark_phish", "block_sender" or "report"
  std::optional<std::string> note;
};

const core::json::Record<FeedbackRequest>& json_record(core::json::Tag<FeedbackRequest>);

struct ReportUpload {
  core::json::Value explanation;  // the scan's stored result
  std::string raw_eml;            // the held message; sent in base64
  std::string user_note;          // empty without a note
};

// {"explanation": ..., "raw_eml_b64": ..., "user_note": ...}
core::json::Value report_upload_json(const ReportUpload& upload);

}  // namespace api::routes
