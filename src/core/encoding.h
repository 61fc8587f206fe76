#pragma once
// Hashes, hex and base64.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

std::string hex_lower(std::string_view bytes);
std::string hex_lower(const uint8_t* data, size_t len);
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<std::string> hex_decode(std::string_view hex);

namespace base64 {
// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// Strict: standard alphabet, length a multiple of 4, canonical padding (unused
// bits zero), no white space. nullopt otherwise.
std::optional<std::string> decode(std::string_view text);
// URL-safe alphabet ("-", "_"), no padding.
std::string encode_url(std::string_view bytes);
// Strict URL-safe without padding: refuses "=", a length of 1 mod 4 and non-zero unused bits.
std::optional<std::string> decode_url(std::string_view text);
}  // namespace base64

}  // namespace core
