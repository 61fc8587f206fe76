/*
 * Reads and checks the body of POST /v1/scan and turns it into the ScanJob that the scan task
 * runs. The two json_record functions describe the JSON shape that core::json::read fills.
 * check_scan_request then checks the source, takes the message from raw base64 or from parts,
 * checks the context's platform and trigger, and derives the channel from the caller. The first
 * check that fails returns the text of the 400 answer.
 */
#include "api/routes/scan_request.h"

#include "core/encoding.h"
#include "core/text.h"

namespace api::routes {

// The record is a function-local static, so it is built once on first use and shared by every
// later read; all three context members are optional.
const core::json::Record<ScanContext>& json_record(core::json::Tag<ScanContext>) {
  static const auto record = core::json::Record<ScanContext>("ScanContext")
                                 .optional("account_hash", &ScanContext::account_hash)
                                 .optional("trigger", &ScanContext::trigger)
                                 .optional("platform", &ScanContext::platform);
  return record;
}

// Only source is required here. Whether a message is present is checked later in
// check_scan_request, so a body with neither raw_eml_base64 nor parts still reads and then gets
// its own error.
const core::json::Record<ScanRequest>& json_record(core::json::Tag<ScanRequest>) {
  static const auto record = core::json::Record<ScanRequest>("ScanRequest")
                                 .required("source", &ScanRequest::source)
                                 .optional("raw_eml_base64", &ScanRequest::raw_eml_base64)
                                 .optional("parts", &ScanRequest::parts)
                                 .optional("context", &ScanRequest::context);
  return record;
}

core::Result<ScanJob, std::string> check_scan_request(std::string_view body, const std::optional<Caller>& caller) {
  auto read = core::json::read<ScanRequest>(body);
  if (!read) return "invalid scan request: " + read.error().message();
  ScanRequest& request = *read;

  const std::string& source = request.source;
  if (source != "gmail" && source != "outlook" && source != "eml" && source != "test")
    return std::string("source must be gmail, outlook, eml or test");

  ScanJob job;
  // When both raw_eml_base64 and parts are given, raw_eml_base64 wins and the parts are ignored.
  if (request.raw_eml_base64) {
    // Surrounding white space is trimmed before decoding, so base64 text that ends in a newline
    // still decodes.
    auto decoded = core::base64::decode(core::text::trim_white_space(*request.raw_eml_base64));
    if (!decoded) return std::string("raw_eml_base64 is not valid base64");
    job.message = std::move(*decoded);
  } else if (request.parts) {
    job.message = assemble::assemble_message(*request.parts);
    // Only assembled messages set this flag; the scan task passes it as size_header_trusted to the
    // parser.
    job.assembled = true;
  } else {
    return std::string("raw_eml_base64 or parts is required");
  }

  // A missing context acts as an empty one: no platform, trigger "open", and the default
  // account_hash.
  const ScanContext context = request.context.value_or(ScanContext{});
  const std::string platform = context.platform.value_or("");
  // Only a platform that was given is checked. When it is absent, platform is "" and scan_channel
  // sees it as not "web", so an outlook-addin caller gets "outlook-desktop".
  if (context.platform && platform != "web" && platform != "desktop")
    return std::string("context.platform must be web or desktop");
  job.trigger = context.trigger.value_or("open");
  if (job.trigger != "list" && job.trigger != "open") return std::string("context.trigger must be list or open");
  job.account_hash = context.account_hash;
  // The router always names the caller on this route; without one the channel stays empty.
  if (caller) job.channel = scan_channel(caller->client, source, platform);
  return job;
}

}  // namespace api::routes
