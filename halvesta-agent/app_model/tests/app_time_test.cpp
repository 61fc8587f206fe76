// Local calendar, local midnights and day windows across daylight-saving
// changes, relative times, the status line and the tooltip's cut.
#include <gtest/gtest.h>

#include "app_model/app_time.h"
#include "core/text.h"
#include "tz_scope.h"

namespace halvesta_agent::app_model {
namespace {

using testing::TzScope;

// Europe/Berlin local midnights around the 2026 changes (29 March: 23 hours,
// 25 October: 25 hours).
constexpr int64_t MAR_28 = 1'774'652'400;
// Two Berlin midnights apart: MAR_29 - MAR_28 = 86'400 s, while MAR_30 - MAR_29 = 82'800 s, the
// 23-hour day.
constexpr int64_t MAR_29 = 1'774'738'800;
constexpr int64_t MAR_30 = 1'774'821'600;
constexpr int64_t OCT_24 = 1'792'792'800;
// OCT_25 - OCT_24 = 86'400 s, while OCT_26 - OCT_25 = 90'000 s, the 25-hour day.
constexpr int64_t OCT_25 = 1'792'879'200;
constexpr int64_t OCT_26 = 1'792'969'200;

TEST(LocalTime, FollowsTheZoneAndFallsBackToUtcBeforeNineteenSeventy) {
  TzScope berlin("Europe/Berlin");
  EXPECT_EQ(local_time(MAR_29 + 12 * 3600 - 3600), (LocalTime{2026, 3, 29, 12, 0, 0}))
      << "noon on the spring day is 11 hours after midnight";
  EXPECT_EQ(local_time(OCT_25 - 1), (LocalTime{2026, 10, 24, 23, 59, 59}));
  // Time zero in Berlin is 01:00 local, an hour ahead of UTC.
  EXPECT_EQ(local_time(0), (LocalTime{1970, 1, 1, 1, 0, 0}));
  // One second before 1970 gives the UTC time, not the local one, as the test name says for
  // earlier instants.
  EXPECT_EQ(local_time(-1), (LocalTime{1969, 12, 31, 23, 59, 59}));
  // 1969 has 365 days, so one second before its start is the last second of 1968.
  EXPECT_EQ(local_time(-86'400 * 365 - 1), (LocalTime{1968, 12, 31, 23, 59, 59}));
  // 2000 is a leap year because it divides by 400, so its 29 February exists.
  EXPECT_EQ(utc_time(951'782'400), (LocalTime{2000, 2, 29, 0, 0, 0}));
  // Far outside the C library's range: computed, not undefined.
  EXPECT_EQ(utc_time(INT64_MIN).second, 52u);
  // INT64_MAX = 2^63 - 1 leaves 7. Berlin's offset is whole minutes, so local time keeps that
  // second.
  EXPECT_EQ(local_time(INT64_MAX).second, 7u);
}

TEST(LocalMidnight, AcrossDaylightSavingChanges) {
  TzScope berlin("Europe/Berlin");
  const std::pair<int64_t, int64_t> cases[] = {
      {MAR_29, MAR_29},                // a midnight is its own
      {MAR_29 + 1, MAR_29},
      {MAR_29 + 3 * 3600, MAR_29},     // after the change (local 04:00)
      {MAR_30 - 1, MAR_29},            // the last second of the short day
      {OCT_25 + 2 * 3600 + 1800, OCT_25},  // 02:30, first time
      {OCT_25 + 3 * 3600 + 1800, OCT_25},  // 02:30, second time
      {OCT_26 - 1, OCT_25},            // the last second of the long day
      {OCT_26, OCT_26},
  };
  // Each instant maps to the latest local midnight at or before it. Both 02:30s of the repeated
  // hour map to OCT_25.
  for (auto [t, midnight] : cases) EXPECT_EQ(local_midnight(t), midnight) << t;
}

TEST(LocalMidnight, AChangeThatSkipsMidnightGivesTheDaysFirstInstant) {
  // Clocks go from 00:00 to 01:00 on the first Sunday of September.
  TzScope zone("XST3XDT,M9.1.0/0,M4.1.0/0");
  // With clocks jumping from 00:00 to 01:00, the day's first instant is this 01:00.
  const int64_t sep6_0100 = 1'788'663'600;  // 2026-09-06 01:00 local, 03:00 UTC
  EXPECT_EQ(local_time(sep6_0100), (LocalTime{2026, 9, 6, 1, 0, 0}));
  EXPECT_EQ(local_time(sep6_0100 - 1), (LocalTime{2026, 9, 5, 23, 59, 59}));
  // Six hours into the day, the midnight reported is the 01:00 start, since 00:00 never occurred
  // locally.
  EXPECT_EQ(local_midnight(sep6_0100 + 5 * 3600), sep6_0100);
  EXPECT_EQ(local_midnight(sep6_0100), sep6_0100);
}

// Every window is a day from one local midnight to the next, ascending.
void expect_local_days(const std::array<int64_t, DAY_BOUNDARIES>& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    LocalTime l = local_time(b[i]);
    // Each boundary falls exactly at 00:00:00 local time.
    EXPECT_EQ(l.hour * 3600 + l.minute * 60 + l.second, 0u) << "boundary " << i;
    if (i > 0) {
      EXPECT_LT(b[i - 1], b[i]);
      // Consecutive boundaries are strictly ascending and fall on different calendar days.
      EXPECT_NE(local_time(b[i - 1]).day, l.day) << "boundary " << i;
    }
  }
}

TEST(DayWindows, TheChangeDaysAreTwentyThreeAndTwentyFiveHoursLong) {
  TzScope berlin("Europe/Berlin");
  struct Case {
    int64_t now;
    int64_t today;
    int64_t tomorrow;
  };
  const Case cases[] = {
      {MAR_29 + 36'000, MAR_29, MAR_30},
      {OCT_25 + 36'000, OCT_25, OCT_26},
      {MAR_28, MAR_28, MAR_29},
  };
  // Index 13 is today's midnight and index 14 is tomorrow's, so the last window is today.
  for (const auto& c : cases) {
    auto b = day_windows(c.now);
    EXPECT_EQ(b[13], c.today);
    EXPECT_EQ(b[14], c.tomorrow);
    expect_local_days(b);
  }
  // Spring day in the middle of the bars: one 23-hour window, the rest 24.
  auto b = day_windows(MAR_29 + 7 * 86'400);
  expect_local_days(b);
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    // Only the window starting at MAR_29 is 82'800 s, or 23 h. All others are 86'400 s.
    EXPECT_EQ(b[i + 1] - b[i], b[i] == MAR_29 ? 82'800 : 86'400) << i;
  }
  b = day_windows(OCT_24 + 5 * 86'400);
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    // Only the window starting at OCT_25 is 90'000 s, or 25 h.
    EXPECT_EQ(b[i + 1] - b[i], b[i] == OCT_25 ? 90'000 : 86'400) << i;
  }
}

TEST(AgoText, Boundaries) {
  const int64_t now = 1'800'000'000;
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "just now"},         {0, "just now"},        {59, "just now"},     {60, "1 min ago"},
      {3'599, "59 min ago"},    {3'600, "1 h ago"},     {86'399, "23 h ago"}, {86'400, "1 day ago"},
      {172'799, "1 day ago"},   {172'800, "2 days ago"}, {86'400 * 400, "400 days ago"},
  };
  // d is the age in seconds. Units are floored: 3'599 s gives 59 min and 172'799 s gives 1 day. A
  // time 5 s in the future still reads just now.
  for (auto [d, text] : cases) EXPECT_EQ(ago_text(now, now - d), text) << d;
  // Here the then time lies after now, giving just now with no overflow from the difference.
  EXPECT_EQ(ago_text(INT64_MIN, INT64_MAX), "just now") << "far apart, no overflow";
}

TEST(TrayStatusText, FirstRuleThatHolds) {
  struct Case {
    bool model;
    std::optional<std::string> pause;
    bool connected;
    const char* text;
  };
  const Case cases[] = {
      {false, "07:05", true, "Model unavailable"},
      {true, "07:05", false, "Paused until 07:05"},
      {true, "23:59", true, "Paused until 23:59"},
      {true, std::nullopt, true, "Protecting your mail"},
      {true, std::nullopt, false, "Not connected to a mail client yet"},
  };
  // Order of the rules: no model wins over everything, then a pause, then the connection.
  for (const auto& c : cases) EXPECT_EQ(tray_status_text(c.model, c.pause, c.connected), c.text);
}

size_t utf16_units(const std::string& s) {
  size_t units = 0;
  // Code points above 0xFFFF take two UTF-16 units, all others one.
  for (char32_t c : core::text::decode_utf8(s)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

TEST(TrayTooltip, CutToOneHundredTwentyEightUtf16UnitsWithTheZero) {
  // Every tooltip gets the 10-character "Halvesta: " prefix.
  EXPECT_EQ(tray_tooltip("Protecting your mail"), "Halvesta: Protecting your mail");
  auto ascii = tray_tooltip(std::string(200, 'a'));
  // 10 + 117 = 127 units, leaving the 128th for the terminating zero.
  EXPECT_EQ(ascii, "Halvesta: " + std::string(117, 'a'));
  EXPECT_EQ(utf16_units(ascii), 127u);
  EXPECT_EQ(tray_tooltip(std::string(117, 'a')).size(), 127u) << "exactly full is kept whole";
  // Characters outside the BMP take two units and are never split.
  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xF0\x9F\x93\xA7";
  // Sixty characters need 120 units. With the prefix, only 58 fit whole: 10 + 116 = 126 units, one
  // short of the limit, because half a pair is never kept.
  auto cut = tray_tooltip(emoji);
  EXPECT_EQ(utf16_units(cut), 126u);
  EXPECT_TRUE(core::text::is_valid_utf8(cut));
  // Invalid input bytes still come out as valid UTF-8.
  EXPECT_TRUE(core::text::is_valid_utf8(tray_tooltip("bad \xFF\xFE byte")));
}

TEST(DateTexts, ShortLongHourMinuteAndCountdown) {
  TzScope berlin("Europe/Berlin");
  // short_date omits the year when it matches the given current year and adds it otherwise.
  EXPECT_EQ(short_date(MAR_29 + 60, 2026), "29 March");
  EXPECT_EQ(short_date(MAR_29 + 60, 2027), "29 March 2026");
  // In UTC this instant is already New Year's Eve 22:59:59, and the local Berlin time is used.
  EXPECT_EQ(short_date(1'767'221'999, 2026), "31 December 2025") << "the last second of 2025 in Berlin";
  EXPECT_EQ(long_date(OCT_25), "25 October 2026");
  // MAR_29 + 6 h 5 min lands at 07:05 local, because the day lost an hour at the spring change.
  EXPECT_EQ(hour_minute_text(MAR_29 + 7 * 3600 + 5 * 60 - 3600), "07:05");
  EXPECT_EQ(hour_minute_text(OCT_25 - 60), "23:59");
  const std::pair<uint64_t, const char*> countdowns[] = {{120, "2:00"}, {119, "1:59"}, {5, "0:05"}, {0, "0:00"},
                                                          {3'600, "60:00"}};
  // countdown_text shows minutes and two-digit seconds. Minutes are not wrapped into hours, so
  // 3'600 s gives 60:00.
  for (auto [secs, text] : countdowns) EXPECT_EQ(countdown_text(secs), text);
  EXPECT_EQ(month_name(1), "January");
  EXPECT_EQ(month_name(12), "December");
  // Out-of-range months give an empty name.
  EXPECT_EQ(month_name(13), "");
}

}  // namespace
}  // namespace halvesta_agent::app_model
