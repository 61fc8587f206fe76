#pragma once
// Time and status texts of the app and the tray: Unix seconds in the user's
// local calendar (the C library's time-zone rules, TZ and tzdata), local
// midnights across daylight-saving changes, the 14 day windows of the activity
// bars, relative times and the one-line status. Pure functions; none keeps state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvesta_agent::app_model {

struct LocalTime {
  int32_t year = 1970;
  uint32_t month = 1;  // 1 to 12
  uint32_t day = 1;    // 1 to 31
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;  // 0 to 59; a leap second reads as 59
  bool operator==(const LocalTime&) const = default;
};

// In the user's time zone; a negative time, or one the C library cannot
// convert, gives the UTC calendar fields (proleptic Gregorian).
LocalTime local_time(int64_t t);
// The UTC calendar fields of t, for any t.
LocalTime utc_time(int64_t t);

// The start of t's local day. When a change skips local midnight, the first
// instant of that day.
int64_t local_midnight(int64_t t);

inline constexpr size_t DAY_BOUNDARIES = 15;
// B[0] to B[14], ascending: bar i covers [B[i], B[i+1]); B[13] is the start of
// today, B[14] the start of tomorrow.
std::array<int64_t, DAY_BOUNDARIES> day_windows(int64_t now);

// "just now" (also for a time in the future), "12 min ago", "3 h ago",
// "1 day ago", "2 days ago".
std::string ago_text(int64_t now, int64_t then);

// The first that holds: "Model unavailable"; "Paused until " + pause text;
// "Protecting your mail"; "Not connected to a mail client yet".
std::string tray_status_text(bool model_loaded, const std::optional<std::string>& pause_text, bool connected);

// The tray icon's tooltip for a status: "Halvesta: " + status, cut so that it
// takes at most 128 UTF-16 code units with the terminating zero. A cut never
// splits a character.
inline constexpr size_t TOOLTIP_MAX_UNITS = 128;
std::string tray_tooltip(std::string_view status);

// "January" to "December"; empty outside 1 to 12.
std::string_view month_name(uint32_t month);
// The local hour and minute, two digits each: "07:05".
std::string hour_minute_text(int64_t t);
// "5 March" in `current_year`, "5 March 2025" otherwise.
std::string short_date(int64_t t, int32_t current_year);
// "5 March 2025".
std::string long_date(int64_t t);
// Seconds left as minutes and two-digit seconds: 119 gives "1:59", 5 gives "0:05".
std::string countdown_text(uint64_t seconds);

}  // namespace halvesta_agent::app_model
