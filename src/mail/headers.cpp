/*
 * Extracts addresses, domains and dates from header values. parse_from_header splits a From-style
 * value into a decoded display name and an address. address_domain and header_domain reduce an
 * address to its lower-case domain. parse_date range-checks the fields from parse_rfc5322_date and
 * turns them into Unix seconds through days_from_civil.
 */
#include "mail/headers.h"

#include "core/text.h"
#include "mail/date.h"
#include "mail/header_text.h"
#include "mail/patterns.h"

namespace mail {

namespace {

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12; parse_date checks the month before calling.
int days_in_month(int64_t y, int m) {
  static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Keeps the first header line and its continuation lines.
std::string_view first_header_line(std::string_view s) {
  // Stops at the first line feed not followed by a blank, keeping that line feed, so text after a
  // folded date value is cut off.
  size_t lf = s.find('\n');
  while (lf != std::string_view::npos && lf + 1 < s.size() && (s[lf + 1] == ' ' || s[lf + 1] == '\t'))
    lf = s.find('\n', lf + 1);
  if (lf == std::string_view::npos) return s;
  return s.substr(0, lf + 1);
}

}  // namespace

NameAddress parse_from_header(std::string_view value) {
  NameAddress out;
  re2::StringPiece m[2];
  re2::StringPiece input(value.data(), value.size());
  if (patterns::angle_address().Match(input, 0, input.size(), RE2::UNANCHORED, m, 2)) {
    std::string_view before = value.substr(0, static_cast<size_t>(m[0].data() - value.data()));
    // The text before the angle address is decoded before comments are stripped, so parentheses
    // produced by decoded words are removed too; then one pair of enclosing quotes and one
    // trailing comma go.
    std::string name = trim_space(strip_comments(decode_encoded_words(before)));
    if (name.size() > 1 && name.front() == '"' && name.back() == '"') name = trim_space(std::string_view(name).substr(1, name.size() - 2));
    if (!name.empty() && name.back() == ',') name = trim_space(std::string_view(name).substr(0, name.size() - 1));
    out.display_name = std::move(name);
    out.address = trim_space(view(m[1]));
    return out;
  }
  // Comments are stripped from the raw value; encoded words are not decoded on this path.
  std::string bare = strip_comments(value);
  re2::StringPiece b(bare);
  if (patterns::bare_address().Match(b, 0, b.size(), RE2::UNANCHORED, m, 1)) out.address = std::string(view(m[0]));
  return out;
}

std::string address_domain(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string domain = core::text::to_lower(trim_space(address.substr(at + 1)));
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  return domain;
}

std::string header_domain(const std::vector<MailHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return address_domain(parse_from_header(h.value).address);
  return {};
}

std::optional<int64_t> parse_date(std::string_view text) {
  std::string trimmed = trim_space(text);
  auto f = parse_rfc5322_date(first_header_line(trimmed));
  if (!f) return std::nullopt;
  if (f->zone_hours > 23 || f->zone_minutes > 59) return std::nullopt;
  if (f->year < 1900 || f->year > 3000 || f->month < 1 || f->month > 12) return std::nullopt;
  if (f->day < 1 || f->day > days_in_month(f->year, f->month)) return std::nullopt;
  if (f->hour > 23 || f->minute > 59 || f->second > 59) return std::nullopt;
  int64_t local = days_from_civil(f->year, f->month, f->day) * 86400 + f->hour * 3600 + f->minute * 60 + f->second;
  int64_t offset = f->zone_hours * 3600 + f->zone_minutes * 60;
  // A zone west of UTC is behind it, so its offset is added: 10:00 −0500 becomes 15:00 UTC.
  return f->zone_west ? local + offset : local - offset;
}

}  // namespace mail
