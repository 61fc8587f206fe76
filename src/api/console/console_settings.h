#pragma once
// What the agent keeps about its company console in the store settings: the
// enrolment (the device key encrypted), the export cursors, the saved console
// policy with its entity tag, and the assigned bundle version.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "report/console.h"
#include "store/store.h"

namespace api::console {

inline constexpr std::string_view URL_SETTING = "console.url";
inline constexpr std::string_view DEVICE_ID_SETTING = "console.device_id";
inline constexpr std::string_view DEVICE_KEY_SETTING = "console.device_key";  // a secret setting
inline constexpr std::string_view GROUP_SETTING = "console.group";
inline constexpr std::string_view SCAN_CURSOR_SETTING = "console.scan_cursor";
inline constexpr std::string_view FEEDBACK_CURSOR_SETTING = "console.feedback_cursor";
inline constexpr std::string_view POLICY_SETTING = "console.policy";
inline constexpr std::string_view POLICY_ETAG_SETTING = "console.policy_etag";
inline constexpr std::string_view BUNDLE_TARGET_SETTING = "console.bundle_target";

// None when the URL, the device id or the device key is missing. A device key
// that does not decrypt is an error, not "not enrolled".
core::Result<std::optional<report::Enrolment>> read_enrolment(store::Store& store);

// Writes the four settings, moves both cursors to the newest rows and forgets
// the saved console policy, its entity tag and the bundle assignment, so that
// a new enrolment uploads nothing older than itself and fetches the policy
// afresh. Stops at the first store error; what was written stays.
core::Result<void> save_enrolment(store::Store& store, const report::Enrolment& enrolment);

// Sets the scan cursor to the highest scan rowid and the feedback cursor to the
// highest feedback id (0 for an empty table).
core::Result<void> skip_cursors_to_newest(store::Store& store);

// None when the setting is missing or is not a signed 64-bit decimal number.
core::Result<std::optional<int64_t>> read_cursor(store::Store& store, std::string_view key);

// An optional "+" or "-", then one or more ASCII digits and nothing else, within
// the signed 64-bit range.
std::optional<int64_t> parse_cursor(std::string_view text);

}  // namespace api::console
