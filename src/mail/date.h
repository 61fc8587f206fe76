#pragma once
// RFC 5322 date-time syntax (section 3.3), with the obsolete forms of 4.3:
// comments, an optional day name, two- and three-digit years, named zones.
// Returns the fields as written; range checks are the caller's.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mail {

struct DateFields {
  int64_t year = 0;
  int month = 0;  // 1..12 (from the month name)
  int64_t day = 0, hour = 0, minute = 0, second = 0;
  int zone_hours = 0, zone_minutes = 0;
  bool zone_west = false;  // "-hhmm": the local time is behind UTC
};

std::optional<DateFields> parse_rfc5322_date(std::string_view text);

}  // namespace mail
