/*
 * Holds the 32-byte store key, wiping each copy it makes, and turns the environment override into
 * a key without leaving a readable copy of its text behind.
 */
#include "store/key.h"

#include <openssl/crypto.h>

#include <cassert>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encoding.h"
#include "core/text.h"

namespace store {

StoreKey StoreKey::from_bytes(std::string_view raw) {
  assert(raw.size() == KEY_BYTES);
  std::array<uint8_t, KEY_BYTES> b{};
  std::memcpy(b.data(), raw.data(), raw.size() < KEY_BYTES ? raw.size() : KEY_BYTES);
  StoreKey k(b);
  // The temporary array is wiped once the key holds its own copy.
  OPENSSL_cleanse(b.data(), b.size());
  return k;
}

StoreKey::~StoreKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool StoreKey::operator==(const StoreKey& other) const {
  // Takes the same time wherever the two keys differ.
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), KEY_BYTES) == 0;
}

core::Result<StoreKey> parse_store_key_hex(std::string_view value) {
  auto invalid = [](std::string cause, const char* rule) {
    return core::Error(core::ErrorKind::InvalidInput, std::move(cause)).context(std::string(KEY_ENV) + " must be " + rule);
  };
  // The cause names a position, never the value: the text is a secret.
  for (size_t i = 0; i < value.size(); ++i) {
    // Each character is checked first, so a bad one is reported by its position before any length
    // rule applies: 63 valid digits fail as odd, while 62 fail as not 32 bytes.
    if (!std::isxdigit(static_cast<unsigned char>(value[i])))
      return invalid("invalid hex digit at position " + std::to_string(i), "hex");
  }
  if (value.size() % 2 != 0) return invalid("odd number of digits", "hex");
  if (value.size() != 2 * KEY_BYTES)
    return core::Error(core::ErrorKind::InvalidInput, std::string(KEY_ENV) + " must be 32 bytes");
  std::optional<std::string> bytes = core::hex_decode(value);
  if (!bytes) return invalid("not hex", "hex");
  StoreKey key = StoreKey::from_bytes(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

core::Result<std::optional<StoreKey>> take_key_from_environment() {
  const char* raw = std::getenv(KEY_ENV);
  if (!raw) return std::optional<StoreKey>();
  std::string value(raw);
  // Wipe the environment's copy before removing it, so the bytes do not linger
  // in memory that the next setenv may hand out.
  OPENSSL_cleanse(const_cast<char*>(raw), std::strlen(raw));
  ::unsetenv(KEY_ENV);
  // Invalid UTF-8 counts as unset, so the credential store is used instead, after this copy is
  // wiped.
  if (!core::text::is_valid_utf8(value)) {
    OPENSSL_cleanse(value.data(), value.size());
    return std::optional<StoreKey>();
  }
  auto key = parse_store_key_hex(value);
  // Wiped before the parse result is unwrapped, so a failing value is cleared too; a parse error
  // is returned rather than falling back to the credential store.
  OPENSSL_cleanse(value.data(), value.size());
  return std::optional<StoreKey>(HALVESTA_TRY(std::move(key)));
}

}  // namespace store
