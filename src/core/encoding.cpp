/*
 * Turns bytes into SHA-256 digests, lower-case hex and base64, and parses hex and base64 back,
 * giving nullopt for any text it refuses. sha256_hex feeds the digest through hex_lower. Both
 * base64 decoders end in decode_symbols, which gathers six bits per symbol and emits a byte
 * whenever eight are held; decode first strips the padding and demands a length that is a multiple
 * of four.
 */
#include "core/encoding.h"

#include <openssl/sha.h>

namespace core {

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto h = sha256(data);
  return hex_lower(h.data(), h.size());
}

std::string hex_lower(const uint8_t* data, size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  // Each byte fills two digits, high nibble first: byte 0xA7 writes 'a' then '7'.
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> hex_decode(std::string_view hex) {
  // An odd length would leave half a byte, so it is refused before any digit is looked at.
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace base64 {
namespace {

constexpr char STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four symbols per started group of three bytes is the padded length, so the unpadded form never
  // needs more: 5 bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two symbols and two leftover bytes give three; padding brings the
  // group to four.
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

// Decodes unpadded symbols; refuses a dangling symbol and non-zero unused bits.
std::optional<std::string> decode_symbols(std::string_view text, bool url) {
  // A lone last symbol holds only six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // After two symbols 12 bits are held, so one byte is emitted from the top 8 and 4 bits wait
    // for the next symbol.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits must be zero: "QQ" gives 'A' with 4 zero bits left, while "QR" leaves a 1
  // and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, STD, true); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, URL, false); }

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  size_t pad = 0;
  // At most two "=" are stripped; any further "=" stays in the symbols and fails in value_of.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return decode_symbols(text.substr(0, text.size() - pad), false);
}

std::optional<std::string> decode_url(std::string_view text) { return decode_symbols(text, true); }

}  // namespace base64
}  // namespace core
