#pragma once
// Encrypted values and keyed hashes of the store.
//
// A blob is nonce (12 random bytes) || AES-256-GCM ciphertext || tag (16
// bytes), with no associated data: always 28 bytes longer than its plaintext.
// A keyed hash is the lower-case hex HMAC-SHA256 of the bytes under the key.
// All of these are safe from any thread and never take the store's lock.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store/key.h"

namespace store {

inline constexpr size_t NONCE_BYTES = 12;
inline constexpr size_t TAG_BYTES = 16;
// GCM's limit on one message: 2^36 - 32 bytes.
inline constexpr uint64_t MAX_PLAINTEXT = (uint64_t{1} << 36) - 32;

// AES-256-GCM under one key; the algorithm is looked up once.
class Cipher {
 public:
  explicit Cipher(const StoreKey& key);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Fails "encrypt" past MAX_PLAINTEXT (or when OpenSSL fails).
  core::Result<std::string> encrypt(std::string_view plaintext) const;
  // "ciphertext too short" under 12 bytes; "decrypt: wrong key or corrupted
  // row" for 12 to 27 bytes and for a tag that does not verify (kind Corrupt).
  core::Result<std::string> decrypt(std::string_view blob) const;

 private:
  StoreKey key_;
  struct Algorithm;
  std::unique_ptr<Algorithm> algorithm_;
};

std::string hmac_hex(const StoreKey& key, std::string_view bytes);
// Trims Unicode white space at both ends and applies the full lower-case
// mapping: the form in which sender addresses and names are hashed.
std::string fold_identifier(std::string_view text);
// hmac_hex of fold_identifier(text); the empty string when that is empty.
std::string keyed_hash(const StoreKey& key, std::string_view text);

}  // namespace store
