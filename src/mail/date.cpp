/*
 * Parses an RFC 5322 date value into DateFields in one pass. strip_comments removes comments, then
 * a tokenizer splits on white space and makes each comma and colon a token of its own. A cursor
 * then reads the day name, day, month, year, time and zone in a fixed order. Every token must be
 * used, and leftover or missing tokens give none. Values are not range-checked, so a day of 99 is
 * returned as written.
 */
#include "mail/date.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "core/text.h"
#include "mail/header_text.h"

namespace mail {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digit runs are short here (callers check the length), so no overflow.
int64_t number(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

int month_number(std::string_view s) {
  static constexpr std::array<std::string_view, 12> MONTHS = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  // Month names match case-insensitively, giving 1 for jan through 12 for dec. Anything else,
  // including an empty token, gives 0.
  std::string l = core::text::ascii_lower(s);
  for (size_t i = 0; i < MONTHS.size(); ++i)
    if (l == MONTHS[i]) return static_cast<int>(i) + 1;
  return 0;
}

bool is_day_name(std::string_view s) {
  static constexpr std::array<std::string_view, 7> DAYS = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  std::string l = core::text::ascii_lower(s);
  for (auto d : DAYS)
    if (l == d) return true;
  return false;
}

bool read_zone(std::string_view z, DateFields& f) {
  // Numeric zone: a sign and exactly four digits, split into hours and minutes. For example,
  // "-0530" gives west, 5 hours and 30 minutes.
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-') && all_digits(z.substr(1))) {
    f.zone_west = z[0] == '-';
    f.zone_hours = static_cast<int>(number(z.substr(1, 2)));
    f.zone_minutes = static_cast<int>(number(z.substr(3, 2)));
    return true;
  }
  struct Named { std::string_view name; int hours; };
  static constexpr std::array<Named, 11> NAMED = {{{"ut", 0}, {"gmt", 0}, {"utc", 0}, {"est", -5}, {"edt", -4},
                                                   {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8},
                                                   {"pdt", -7}}};
  std::string l = core::text::ascii_lower(z);
  for (const auto& n : NAMED) {
    if (l == n.name) {
      f.zone_west = n.hours < 0;
      // Named zones store the magnitude, with zone_west set for negative offsets. For example,
      // "pdt" gives west and 7 hours, and zone_minutes stays 0.
      f.zone_hours = n.hours < 0 ? -n.hours : n.hours;
      return true;
    }
  }
  // Military zones carry no reliable offset (RFC 5322 4.3): read as -0000.
  if (l.size() == 1 && l[0] >= 'a' && l[0] <= 'z' && l[0] != 'j') return true;
  return false;
}

}  // namespace

std::optional<DateFields> parse_rfc5322_date(std::string_view text) {
  // Comments and folding white space may appear between any two tokens.
  std::string clean = strip_comments(text);
  std::vector<std::string_view> tokens;
  {
    std::string_view s = clean;
    size_t i = 0;
    while (i < s.size()) {
      // No date has this many tokens; stopping here also bounds the token
      // list when a hostile header is nothing but commas or colons.
      if (tokens.size() > 16) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') { ++i; continue; }
      // Commas and colons are tokens on their own, so "10:52" becomes three tokens and the time
      // reader can require the colon.
      if (c == ',' || c == ':') { tokens.push_back(s.substr(i, 1)); ++i; continue; }
      size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r' && s[j] != '\n' && s[j] != ',' && s[j] != ':')
        ++j;
      tokens.push_back(s.substr(i, j - i));
      i = j;
    }
  }
  size_t k = 0;
  // Past the end both lambdas give an empty view, which every check below rejects, so a short date
  // fails without reading out of range.
  const auto next = [&]() -> std::string_view { return k < tokens.size() ? tokens[k++] : std::string_view(); };
  const auto peek = [&]() -> std::string_view { return k < tokens.size() ? tokens[k] : std::string_view(); };

  DateFields f;
  if (is_day_name(peek())) {
    ++k;
    // The comma after the day name is optional.
    if (peek() == ",") ++k;
  }
  std::string_view day = next();
  // The day has one or two digits. In "Tue, 1 Jul 2003 10:52:37 +0200" the day is 1.
  if (!all_digits(day) || day.size() > 2) return std::nullopt;
  f.day = number(day);
  f.month = month_number(next());
  if (f.month == 0) return std::nullopt;
  std::string_view year = next();
  // At most nine digits, so number cannot overflow int64_t.
  if (!all_digits(year) || year.size() < 2 || year.size() > 9) return std::nullopt;
  f.year = number(year);
  // Two-digit years below 50 fall in 20xx and the rest in 19xx, while three-digit years add 1900.
  // So "03" gives 2003, "99" gives 1999 and "103" gives 2003.
  if (year.size() == 2) f.year += f.year < 50 ? 2000 : 1900;
  else if (year.size() == 3) f.year += 1900;

  std::string_view hour = next();
  // The second call to next() consumes the colon that must follow the hour.
  if (!all_digits(hour) || hour.size() != 2 || next() != ":") return std::nullopt;
  std::string_view minute = next();
  if (!all_digits(minute) || minute.size() != 2) return std::nullopt;
  f.hour = number(hour);
  f.minute = number(minute);
  // Seconds are optional, but a colon after the minute requires exactly two more digits.
  if (peek() == ":") {
    ++k;
    std::string_view second = next();
    if (!all_digits(second) || second.size() != 2) return std::nullopt;
    f.second = number(second);
  }
  if (!read_zone(next(), f)) return std::nullopt;
  // Any token after the zone makes the whole date invalid.
  if (k != tokens.size()) return std::nullopt;
  return f;
}

}  // namespace mail
