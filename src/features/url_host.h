#pragma once
// Host names: ASCII (punycode) form, IP literal test, punycode label decoding.
#include <string>
#include <string_view>
#include <utility>

namespace features::url {

// Longest host text that is mapped through UTS #46; longer ones stay as they are.
inline constexpr size_t MAX_IDNA_HOST = 2048;

// {ASCII form, lower-cased form}. Both drop one trailing dot. The ASCII form maps
// non-ASCII hosts with UTS #46 and punycode-encodes non-ASCII labels; a host with
// a disallowed code point keeps its lower-cased text.
std::pair<std::string, std::string> host_to_ascii(std::string_view host);

// An IPv6 literal in brackets, a dotted quad, or the looser 1-4 part forms with
// decimal or lower-case "0x" hex parts that resolvers accept ("127.1", "0x7f.1").
bool host_is_ip(std::string_view host);

// "xn--" + RFC 3492 punycode decoded; any other label, or one that fails to decode,
// comes back unchanged.
std::string decode_punycode(std::string_view label);

}  // namespace features::url
