#pragma once
// RFC 3492 punycode (Bootstring with base 36, tmin 1, tmax 26, skew 38, damp 700,
// initial bias 72, initial n 128), without the "xn--" prefix.
#include <optional>
#include <string>
#include <string_view>

namespace features::punycode {

// Encodes code points; none on overflow. The output is ASCII.
std::optional<std::string> encode(std::u32string_view input);

// Decodes ASCII input; none on a non-digit, an overflow, a result that is no
// Unicode scalar value, or input that is not ASCII. Basic code points are the
// characters before the last '-' (none when it is missing or first).
std::optional<std::u32string> decode(std::string_view input);

}  // namespace features::punycode
