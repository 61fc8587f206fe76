#pragma once
// Minisign public keys and signatures: decoding their text forms and verifying
// bytes against a signature (Ed25519 over the BLAKE2b-512 hash of the bytes,
// plus the global signature over the signature and its trusted comment).
//
// Only the prehashed algorithm ("ED") verifies; legacy signatures ("Ed", over
// the raw bytes) decode but are refused by verify(). Failures carry short reason
// texts; decoding never reads past its input and accepts any byte sequence.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace infer {

// One trusted Ed25519 public key in minisign's encoding: "Ed", key id, key.
struct ReleaseKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};

  bool operator==(const ReleaseKey&) const = default;
};

namespace minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

struct Signature {
  bool prehashed = false;  // "ED": signs BLAKE2b-512(data); "Ed": signs data itself
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Decodes the 56 base64 characters of a public key (surrounding white space is
// ignored). The error's cause is the reason text.
core::Result<ReleaseKey> decode_public_key(std::string_view base64);

// Decodes a signature file: untrusted comment line, signature line, trusted
// comment line, global signature line. Lines may end in CR LF.
core::Result<Signature> decode_signature(std::string_view text);

// Checks `data` against `sig` with `key`: the key ids match, the signature is
// prehashed (legacy refused), the signature and the global signature verify.
core::Result<void> verify(const ReleaseKey& key, const Signature& sig, std::string_view data);

}  // namespace minisign
}  // namespace infer
