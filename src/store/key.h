#pragma once
// The store key and where it comes from: the environment override
// HALVESTA_STORE_KEY_HEX, else the user's credential store (key_credential.h).
//
// The key is both the AES-256-GCM key of the store's encrypted values and the
// HMAC-SHA256 key of its keyed hashes. It is never written to the store, to a
// file or to the log.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace store {

inline constexpr size_t KEY_BYTES = 32;

// Exactly 32 bytes; wiped when destroyed.
class StoreKey {
 public:
  explicit StoreKey(const std::array<uint8_t, KEY_BYTES>& bytes) : bytes_(bytes) {}
  // `raw` must hold KEY_BYTES bytes.
  static StoreKey from_bytes(std::string_view raw);
  StoreKey(const StoreKey&) = default;
  StoreKey& operator=(const StoreKey&) = default;
  ~StoreKey();

  const uint8_t* data() const { return bytes_.data(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  // Constant-time comparison.
  bool operator==(const StoreKey& other) const;

 private:
  std::array<uint8_t, KEY_BYTES> bytes_{};
};

inline constexpr const char* KEY_ENV = "HALVESTA_STORE_KEY_HEX";

// Decodes the override's value: two hex digits per byte, either case, exactly
// 32 bytes. An odd length or a non-hex pair fails "HALVESTA_STORE_KEY_HEX must
// be hex"; another length (empty included) "HALVESTA_STORE_KEY_HEX must be 32
// bytes". Errors never quote the value.
core::Result<StoreKey> parse_store_key_hex(std::string_view value);

// Reads HALVESTA_STORE_KEY_HEX once and removes it from the process
// environment in every case, so that programs started later (the URL opener,
// an installer) never inherit it. nullopt when it is unset or not valid UTF-8
// (the credential store is used then). Call it at start-up, before other
// threads run: it changes the environment.
core::Result<std::optional<StoreKey>> take_key_from_environment();

}  // namespace store
