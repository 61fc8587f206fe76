/*
 * Converts Unix seconds into calendar fields and into the texts that the app and the tray show.
 * local_time asks the C library's localtime_r and falls back to utc_time, which works the civil
 * date out by arithmetic. local_midnight and day_windows build on local_time to find the starts of
 * days, and the text helpers format its fields. Nothing is kept between calls, but every local
 * result follows the process's time-zone setting.
 */
#include "app_model/app_time.h"

#include <ctime>

#include "core/text.h"

namespace halvesta_agent::app_model {

namespace {

constexpr int64_t DAY_SECS = 86'400;
// Thirty-six hours after the start of a day lie in the next day, whether the
// day has 23, 24 or 25 hours.
constexpr int64_t NEXT_DAY_PROBE_SECS = 129'600;

constexpr std::array<std::string_view, 12> MONTHS = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};

// Rounds toward minus infinity: floor_div(-1, 146097) is -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t seconds_of_day(const LocalTime& l) { return l.hour * 3600 + l.minute * 60 + l.second; }

bool same_date(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

std::string two_digits(uint32_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

LocalTime utc_time(int64_t t) {
  // Plain division truncates toward zero, hence the correction: t = -1 gives days -1 and secs
  // 86399, which is 31 December 1969, 23:59:59.
  int64_t days = t / DAY_SECS;
  int64_t secs = t % DAY_SECS;
  if (secs < 0) {
    secs += DAY_SECS;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm), in 64 bits
  // so that no time in range overflows.
  int64_t z = days + 719'468;
  // The offset makes day 0 fall on 1 March of year 0, so each leap day ends its year; an era is a
  // 400-year cycle of 146097 days.
  int64_t era = floor_div(z, 146'097);
  int64_t doe = z - era * 146'097;
  int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March, so mp 10 and 11 are January and February of the following civil
  // year, hence the year increment.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  LocalTime out;
  out.year = static_cast<int32_t>(y);
  out.month = static_cast<uint32_t>(m);
  out.day = static_cast<uint32_t>(d);
  out.hour = static_cast<uint32_t>(secs / 3600);
  out.minute = static_cast<uint32_t>(secs % 3600 / 60);
  out.second = static_cast<uint32_t>(secs % 60);
  return out;
}

LocalTime local_time(int64_t t) {
  // Negative times never reach localtime_r and always show UTC.
  if (t < 0) return utc_time(t);
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The round trip catches a time_t too narrow to hold t; that case and a failed conversion both
  // fall back to UTC.
  if (static_cast<int64_t>(tt) != t || ::localtime_r(&tt, &tm) == nullptr) return utc_time(t);
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = static_cast<uint32_t>(tm.tm_mon + 1);
  out.day = static_cast<uint32_t>(tm.tm_mday);
  out.hour = static_cast<uint32_t>(tm.tm_hour);
  out.minute = static_cast<uint32_t>(tm.tm_min);
  out.second = static_cast<uint32_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  return out;
}

int64_t local_midnight(int64_t t) {
  LocalTime l = local_time(t);
  // Example with clocks moving from 02:00 to 03:00: at local 10:00, real time is midnight plus 9
  // h, so the first guess is midnight minus 1 h, 23:00 of the day before. That date differs, so a
  // day is added and its 23 h of day-seconds removed, which gives midnight; the next round sees 0
  // and returns it.
  int64_t c = t - seconds_of_day(l);
  // The first guess is off by a daylight-saving shift between midnight and t;
  // each round measures how far the guess lies from its own day's start.
  for (int round = 0; round < 3; ++round) {
    LocalTime m = local_time(c);
    int64_t e = seconds_of_day(m);
    if (e == 0) return c;
    if (!same_date(m, l)) c += DAY_SECS;
    c -= e;
  }
  return c;
}

std::array<int64_t, DAY_BOUNDARIES> day_windows(int64_t now) {
  std::array<int64_t, DAY_BOUNDARIES> b{};
  // The 36-hour probe lands inside tomorrow whatever today's length; each earlier boundary is the
  // midnight of the second just before the next one.
  b[13] = local_midnight(now);
  b[14] = local_midnight(b[13] + NEXT_DAY_PROBE_SECS);
  for (int i = 12; i >= 0; --i) b[i] = local_midnight(b[i + 1] - 1);
  return b;
}

std::string ago_text(int64_t now, int64_t then) {
  // Wrapping difference: no overflow for times far apart.
  int64_t d = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
  // A negative difference, a time in the future, also lands here.
  if (d < 60) return "just now";
  if (d < 3600) return std::to_string(d / 60) + " min ago";
  if (d < DAY_SECS) return std::to_string(d / 3600) + " h ago";
  // The plural starts at two whole days: 86400 to 172799 seconds give "1 day ago".
  return std::to_string(d / DAY_SECS) + " day" + (d >= 2 * DAY_SECS ? "s" : "") + " ago";
}

std::string tray_status_text(bool model_loaded, const std::optional<std::string>& pause_text, bool connected) {
  if (!model_loaded) return "Model unavailable";
  if (pause_text) return "Paused until " + *pause_text;
  if (connected) return "Protecting your mail";
  return "Not connected to a mail client yet";
}

std::string tray_tooltip(std::string_view status) {
  // Scalars above 0xFFFF take a UTF-16 surrogate pair and count two. The cut falls at the start of
  // the scalar that would pass 128 units, so that scalar is dropped whole.
  std::string text = core::text::sanitize_utf8("Halvesta: " + std::string(status));
  size_t units = 1;  // the terminating zero
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = core::text::next_scalar(text, pos);
    units += c > 0xFFFF ? 2 : 1;
    if (units > TOOLTIP_MAX_UNITS) {
      text.resize(start);
      break;
    }
  }
  return text;
}

std::string_view month_name(uint32_t month) {
  // Guards the index into MONTHS.
  if (month < 1 || month > 12) return {};
  return MONTHS[month - 1];
}

std::string hour_minute_text(int64_t t) {
  LocalTime l = local_time(t);
  return two_digits(l.hour) + ":" + two_digits(l.minute);
}

std::string short_date(int64_t t, int32_t current_year) {
  LocalTime l = local_time(t);
  std::string text = std::to_string(l.day) + " " + std::string(month_name(l.month));
  if (l.year != current_year) text += " " + std::to_string(l.year);
  return text;
}

std::string long_date(int64_t t) {
  LocalTime l = local_time(t);
  return std::to_string(l.day) + " " + std::string(month_name(l.month)) + " " + std::to_string(l.year);
}

// Minutes are not split into hours: 3600 gives "60:00".
std::string countdown_text(uint64_t seconds) { return std::to_string(seconds / 60) + ":" + two_digits(seconds % 60); }

}  // namespace halvesta_agent::app_model
