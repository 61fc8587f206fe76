#pragma once
// The request checks the router runs before a handler, as plain functions of
// the request, so that they can be tested apart from the server.
#include <optional>
#include <string>
#include <string_view>

#include "api/transport/http_message.h"

namespace api::routes {

// Only the bytes 0x20 to 0x7E and tab: the header values the checks accept.
bool is_visible_ascii(std::string_view value);

// The first "host" header when it is visible ASCII, else the target's authority
// (absolute target or HTTP/2 :authority) when not empty, else none.
std::optional<std::string_view> host_text(const http::Request& request);

// The token of the first "authorization" header: the exact scheme "Bearer " or
// "bearer ", then the token trimmed of white space; none when it is missing,
// empty, not visible ASCII or another scheme.
std::optional<std::string_view> bearer_token(const http::Request& request);

// The port after the last colon of the first "host" header (an optional "+",
// then digits, at most 65535); 0 when there is no such header or no such port.
uint16_t host_header_port(const http::Request& request);

}  // namespace api::routes
