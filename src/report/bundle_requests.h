#pragma once
// The console's two bundle requests: which model bundle the device is assigned,
// and one file of that bundle, received whole into memory under a byte cap.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "report/console.h"

namespace report {

// The largest bundle file accepted; a file of exactly this size passes.
inline constexpr uint64_t MAX_BUNDLE_FILE_BYTES = 536'870'912;
// One bundle file request, body included.
inline constexpr long BUNDLE_FILE_TIMEOUT_SECS = 300;

struct BundleAssignment {
  std::string bundle_version;
  std::map<std::string, std::string> files;  // file name -> SHA-256 hex, in byte order of names

  bool operator==(const BundleAssignment&) const = default;
};

inline const core::json::Record<BundleAssignment>& json_record(core::json::Tag<BundleAssignment>) {
  static const auto record = core::json::Record<BundleAssignment>("BundleAssignment")
                                 .required("bundle_version", &BundleAssignment::bundle_version)
                                 .required("files", &BundleAssignment::files);
  return record;
}

// The assignment, none for a 204 answer; an answer that is not an assignment
// is Transport "unexpected answer: <reader message>".
ConsoleResult<std::optional<BundleAssignment>> bundle_assignment(const ConsoleClient& client);

// Reads an assignment answer (the value of a 2xx answer other than 204).
ConsoleResult<BundleAssignment> read_bundle_assignment(const core::json::Value& answer);

// One bundle file. A declared length above `limit` is refused before the body
// is read; a body without one is refused as soon as it grows past `limit`.
ConsoleResult<std::string> fetch_bundle_file(const ConsoleClient& client, std::string_view version,
                                             std::string_view file, uint64_t limit,
                                             long timeout_secs = BUNDLE_FILE_TIMEOUT_SECS);

}  // namespace report
