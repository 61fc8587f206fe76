/*
 * Maps the feedback request body to and from JSON and builds the body of a report sent to the
 * console.
 */
#include "api/routes/feedback_request.h"

#include "core/encoding.h"

namespace api::routes {

const core::json::Record<FeedbackRequest>& json_record(core::json::Tag<FeedbackRequest>) {
  // scan_id and action must be present; a missing note is left unset.
  static const auto record = core::json::Record<FeedbackRequest>("FeedbackRequest")
                                 .required("scan_id", &FeedbackRequest::scan_id)
                                 .required("action", &FeedbackRequest::action)
                                 .optional("note", &FeedbackRequest::note);
  return record;
}

core::json::Value report_upload_json(const ReportUpload& upload) {
  // The held message is sent base64-encoded as raw_eml_b64.
  return core::json::Value{{"explanation", upload.explanation},
                           {"raw_eml_b64", core::base64::encode(upload.raw_eml)},
                           {"user_note", upload.user_note}};
}

}  // namespace api::routes
