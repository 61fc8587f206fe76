#pragma once
// SPF, DKIM and DMARC results that receiving servers wrote into the message
// (Authentication-Results, RFC 8601; Received-SPF, RFC 7208 9.1).
#include <optional>
#include <string_view>

#include "mail/message.h"

namespace mail::auth {

// Slots still unset are filled; an earlier statement always wins.
struct AuthSlots {
  std::optional<AuthResult> spf, dkim, dmarc;
};

// One Authentication-Results value (collapsed, encoded words kept).
void read_authentication_results(std::string_view value, AuthSlots& slots);
// One Received-SPF value: its first word is the result.
void read_received_spf(std::string_view value, AuthSlots& slots);

}  // namespace mail::auth
