#pragma once
// The body of POST /v1/scan and its checks: which message to scan (raw base64,
// or parts to assemble), for which account, why, and from which channel.
#include <optional>
#include <string>
#include <string_view>

#include "api/routes/message_from_parts.h"
#include "api/routes/routes.h"
#include "core/error.h"
#include "core/json.h"

namespace api::routes {

struct ScanContext {
  std::string account_hash;
  std::optional<std::string> trigger;   // "list" or "open"; none means "open"
  std::optional<std::string> platform;  // "web" or "desktop"
};

struct ScanRequest {
  std::string source;  // "gmail", "outlook", "eml" or "test"
  std::optional<std::string> raw_eml_base64;
  std::optional<assemble::Parts> parts;  // used only without raw_eml_base64
  std::optional<ScanContext> context;
};

const core::json::Record<ScanContext>& json_record(core::json::Tag<ScanContext>);
const core::json::Record<ScanRequest>& json_record(core::json::Tag<ScanRequest>);

// A request that passed every check: what the scan task runs.
struct ScanJob {
  std::string message;
  // Assembled from parts: the only messages whose attachment size header the
  // parser may believe.
  bool assembled = false;
  std::string account_hash;
  std::string trigger;
  std::string channel;
};

// The checks in the order they answer: the record, the source, the message, the
// platform, the trigger. The error is the text of the 400 answer.
core::Result<ScanJob, std::string> check_scan_request(std::string_view body, const std::optional<Caller>& caller);

}  // namespace api::routes
