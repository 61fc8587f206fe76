#pragma once
// Addresses, domains and dates in header values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/message.h"

namespace mail {

struct NameAddress {
  std::string display_name;  // encoded words decoded, quotes and comments removed
  std::string address;       // case kept; empty when the value holds none
  bool operator==(const NameAddress&) const = default;
};

// Splits a From, Reply-To, Return-Path or Sender value. With an angle address,
// the name is the decoded text before it; without one, the address is the
// first bare "x@y" outside comments and the name is empty.
NameAddress parse_from_header(std::string_view value);

// The text after the last "@", trimmed, Unicode lower case, one trailing "."
// removed; empty without "@".
std::string address_domain(std::string_view address);

// address_domain of the first header named `name` (lower case); empty when
// there is none.
std::string header_domain(const std::vector<MailHeader>& headers, std::string_view name);

// An RFC 5322 date-time as Unix seconds; nullopt when it does not parse or a
// field is out of range (year 1900..3000, real calendar day, second < 60,
// zone below 24 hours).
std::optional<int64_t> parse_date(std::string_view text);

}  // namespace mail
