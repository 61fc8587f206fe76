#include "api/console/console_settings.h"

#include <charconv>

#include "store/records.h"
#include "store/settings.h"

namespace api::console {

core::Result<std::optional<report::Enrolment>> read_enrolment(store::Store& s) {
  auto url = store::get_setting(s, URL_SETTING);
  if (!url) return std::move(url).error();
  auto id = store::get_setting(s, DEVICE_ID_SETTING);
  if (!id) return std::move(id).error();
  if (!*url || !*id) return std::optional<report::Enrolment>();
  auto key = store::get_secret_setting(s, DEVICE_KEY_SETTING);
  if (!key) return std::move(key).error();
  if (!*key) return std::optional<report::Enrolment>();
  auto group = store::get_setting(s, GROUP_SETTING);
  if (!group) return std::move(group).error();
  return std::optional<report::Enrolment>(
      report::Enrolment{std::move(**url), std::move(**id), std::move(**key), group->value_or("")});
}

core::Result<void> save_enrolment(store::Store& s, const report::Enrolment& e) {
  if (auto r = store::set_setting(s, URL_SETTING, e.url); !r) return r;
  if (auto r = store::set_setting(s, DEVICE_ID_SETTING, e.device_id); !r) return r;
  if (auto r = store::set_setting(s, GROUP_SETTING, e.group); !r) return r;
  if (auto r = store::set_secret_setting(s, DEVICE_KEY_SETTING, e.device_key); !r) return r;
  if (auto r = skip_cursors_to_newest(s); !r) return r;
  for (std::string_view key : {POLICY_SETTING, POLICY_ETAG_SETTING, BUNDLE_TARGET_SETTING})
    if (auto r = store::delete_setting(s, key); !r) return r;
  return {};
}

core::Result<void> skip_cursors_to_newest(store::Store& s) {
  auto scans = store::max_scan_rowid(s);
  if (!scans) return std::move(scans).error();
  auto feedback = store::max_feedback_id(s);
  if (!feedback) return std::move(feedback).error();
  if (auto r = store::set_setting(s, SCAN_CURSOR_SETTING, std::to_string(*scans)); !r) return r;
  return store::set_setting(s, FEEDBACK_CURSOR_SETTING, std::to_string(*feedback));
}

core::Result<std::optional<int64_t>> read_cursor(store::Store& s, std::string_view key) {
  auto text = store::get_setting(s, key);
  if (!text) return std::move(text).error();
  if (!*text) return std::optional<int64_t>();
  return parse_cursor(**text);
}

std::optional<int64_t> parse_cursor(std::string_view text) {
  // from_chars takes a "-" but not a "+"; neither may stand alone.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  const std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace api::console
