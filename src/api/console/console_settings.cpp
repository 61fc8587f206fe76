/*
 * Reads and writes the console's store settings. save_enrolment depends on skip_cursors_to_newest
 * to reset the export cursors, and read_cursor turns the stored text into a number through
 * parse_cursor.
 */
#include "api/console/console_settings.h"

#include <charconv>

#include "store/records.h"
#include "store/settings.h"

namespace api::console {

core::Result<std::optional<report::Enrolment>> read_enrolment(store::Store& s) {
  auto url = HALVESTA_TRY(store::get_setting(s, URL_SETTING));
  auto id = HALVESTA_TRY(store::get_setting(s, DEVICE_ID_SETTING));
  // The URL and the id are checked before the secret key is read. A missing group reads as "".
  if (!url || !id) return std::optional<report::Enrolment>();
  auto key = HALVESTA_TRY(store::get_secret_setting(s, DEVICE_KEY_SETTING));
  if (!key) return std::optional<report::Enrolment>();
  auto group = HALVESTA_TRY(store::get_setting(s, GROUP_SETTING));
  return std::optional<report::Enrolment>(
      report::Enrolment{std::move(*url), std::move(*id), std::move(*key), group.value_or("")});
}

core::Result<void> save_enrolment(store::Store& s, const report::Enrolment& e) {
  HALVESTA_TRY(store::set_setting(s, URL_SETTING, e.url));
  HALVESTA_TRY(store::set_setting(s, DEVICE_ID_SETTING, e.device_id));
  HALVESTA_TRY(store::set_setting(s, GROUP_SETTING, e.group));
  HALVESTA_TRY(store::set_secret_setting(s, DEVICE_KEY_SETTING, e.device_key));
  // The cursors move before the old policy settings are deleted. An error part-way leaves the
  // earlier writes in place.
  HALVESTA_TRY(skip_cursors_to_newest(s));
  for (std::string_view key : {POLICY_SETTING, POLICY_ETAG_SETTING, BUNDLE_TARGET_SETTING})
    HALVESTA_TRY(store::delete_setting(s, key));
  return {};
}

core::Result<void> skip_cursors_to_newest(store::Store& s) {
  // Both maxima are read before either cursor is written.
  auto scans = HALVESTA_TRY(store::max_scan_rowid(s));
  auto feedback = HALVESTA_TRY(store::max_feedback_id(s));
  HALVESTA_TRY(store::set_setting(s, SCAN_CURSOR_SETTING, std::to_string(scans)));
  return store::set_setting(s, FEEDBACK_CURSOR_SETTING, std::to_string(feedback));
}

core::Result<std::optional<int64_t>> read_cursor(store::Store& s, std::string_view key) {
  auto text = HALVESTA_TRY(store::get_setting(s, key));
  if (!text) return std::optional<int64_t>();
  return parse_cursor(*text);
}

std::optional<int64_t> parse_cursor(std::string_view text) {
  // from_chars takes a "-" but not a "+"; neither may stand alone.
  std::string_view digits = text;
  // "+42" loses its sign so that from_chars can read it. "-42" is parsed whole. "-", "+" and "+-1"
  // are refused by the next check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // Safe to read text.front(): digits is non-empty here, so text is too.
  const std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Values outside the int64 range fail on ec, and trailing bytes such as "12 " fail on the end
  // check.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace api::console
