#pragma once
// The one JSON form of a scan result: answered to clients, stored encrypted, sent to
// the console and given back unchanged from the cache. Keys are written in byte
// order; 32-bit floats are widened exactly; NaN and infinities are null; an absent
// look-alike is null, never a missing member.
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "explain/scan_result.h"

namespace api {

core::Result<core::json::Value> scan_result_to_json(const explain::ScanResult& result);

}  // namespace api
