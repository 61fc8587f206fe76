#pragma once
// Makes minisign keys and signatures in tests, with libsodium, so fixtures need
// no committed private key and can cover legacy and damaged signatures.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "infer/minisign.h"

namespace infer::testing {

class Signer {
 public:
  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  ReleaseKey key() const {
    ReleaseKey k;
    k.key_id = id_;
    k.public_key = pk_;
    return k;
  }

  // The 56 base64 characters of the public key.
  std::string public_key_line() const { return core::base64::encode("Ed" + raw(id_) + raw(pk_)); }

  // The whole public-key file as minisign writes it.
  std::string public_key_file() const {
    return "untrusted comment: minisign public key\n" + public_key_line() + "\n";
  }

  // A signature file over `data`; legacy signs the bytes themselves.
  std::string sign(std::string_view data, bool legacy = false,
                   std::string_view trusted_comment = "timestamp:0\tfile:manifest.json") const {
    std::array<uint8_t, 64> msg{};
    const uint8_t* signed_ptr = reinterpret_cast<const uint8_t*>(data.data());
    size_t signed_len = data.size();
    if (!legacy) {
      crypto_generichash(msg.data(), msg.size(), signed_ptr, signed_len, nullptr, 0);
      signed_ptr = msg.data();
      signed_len = msg.size();
    }
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, signed_ptr, signed_len, sk_.data());
    std::string global_msg = raw(sig) + std::string(trusted_comment);
    std::array<uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(global_msg.data()),
                         global_msg.size(), sk_.data());
    return "untrusted comment: signature from test key\n" +
           core::base64::encode(std::string(legacy ? "Ed" : "ED") + raw(id_) + raw(sig)) + "\n" +
           "trusted comment: " + std::string(trusted_comment) + "\n" + core::base64::encode(raw(global)) + "\n";
  }

 private:
  template <size_t N>
  static std::string raw(const std::array<uint8_t, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }

  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
  std::array<uint8_t, 8> id_{};
};

}  // namespace infer::testing
