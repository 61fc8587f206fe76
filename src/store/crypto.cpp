/*
 * Seals store values with AES-256-GCM under the store key, each with a fresh random nonce, and
 * derives keyed hashes with HMAC-SHA256. Cipher keeps a copy of the key and an algorithm fetched
 * at construction. encrypt and decrypt each build a short-lived OpenSSL context, feed the data in
 * int-sized chunks, and write or check the tag at the end of the blob.
 */
#include "store/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>

#include "core/encoding.h"
#include "core/random.h"
#include "core/text.h"

namespace store {

// Null when the fetch fails; encrypt and decrypt check for that and fail instead of using it.
struct Cipher::Algorithm {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  ~Algorithm() { EVP_CIPHER_free(cipher); }
};

namespace {

// Frees the context on every return path; the callers check for a null ctx from a failed
// allocation.
struct Context {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

// Each update call gets at most 2^30 bytes, so the static_cast<int> of a chunk length never
// overflows, and MAX_PLAINTEXT takes at most 64 chunks.
constexpr size_t CHUNK = size_t{1} << 30;  // EVP takes int lengths

core::Error wrong_key() { return core::Error(core::ErrorKind::Corrupt, "decrypt: wrong key or corrupted row"); }

}  // namespace

Cipher::Cipher(const StoreKey& key) : key_(key), algorithm_(std::make_unique<Algorithm>()) {}
Cipher::~Cipher() = default;

core::Result<std::string> Cipher::encrypt(std::string_view plaintext) const {
  auto fail = [] { return core::Error(core::ErrorKind::Internal, "encrypt"); };
  if (plaintext.size() > MAX_PLAINTEXT || !algorithm_->cipher) return fail();
  std::string out = core::random_bytes(NONCE_BYTES);
  // GCM output is exactly as long as its input, so the blob size is known up front: 100 plaintext
  // bytes give 12 + 100 + 16 = 128.
  out.resize(NONCE_BYTES + plaintext.size() + TAG_BYTES);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  Context c;
  if (!c.ctx || EVP_EncryptInit_ex2(c.ctx, algorithm_->cipher, key_.data(), nonce, nullptr) != 1) return fail();
  size_t written = NONCE_BYTES;
  for (size_t pos = 0; pos < plaintext.size();) {
    size_t n = std::min(CHUNK, plaintext.size() - pos);
    int len = 0;
    if (EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data() + written), &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data() + pos), static_cast<int>(n)) != 1)
      return fail();
    written += static_cast<size_t>(len);
    pos += n;
  }
  int len = 0;
  // GCM emits nothing at the final step, so written stays at NONCE_BYTES plus the plaintext size
  // and the tag fills the last 16 bytes.
  if (EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data() + written), &len) != 1) return fail();
  written += static_cast<size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, out.data() + written) != 1) return fail();
  return out;
}

core::Result<std::string> Cipher::decrypt(std::string_view blob) const {
  if (blob.size() < NONCE_BYTES) return core::Error(core::ErrorKind::Corrupt, "ciphertext too short");
  // 12 to 27 bytes cannot hold a tag and are reported like a tag that fails to verify.
  if (blob.size() < NONCE_BYTES + TAG_BYTES || !algorithm_->cipher) return wrong_key();
  std::string_view body = blob.substr(NONCE_BYTES, blob.size() - NONCE_BYTES - TAG_BYTES);
  // Copied because the tag control takes a writable pointer.
  std::string tag(blob.substr(blob.size() - TAG_BYTES));
  Context c;
  if (!c.ctx || EVP_DecryptInit_ex2(c.ctx, algorithm_->cipher, key_.data(),
                                    reinterpret_cast<const unsigned char*>(blob.data()), nullptr) != 1)
    return wrong_key();
  std::string out(body.size(), '\0');
  size_t written = 0;
  for (size_t pos = 0; pos < body.size();) {
    size_t n = std::min(CHUNK, body.size() - pos);
    int len = 0;
    if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data() + written), &len,
                          reinterpret_cast<const unsigned char*>(body.data() + pos), static_cast<int>(n)) != 1)
      return wrong_key();
    written += static_cast<size_t>(len);
    pos += n;
  }
  // The expected tag must be set before the final call, which is where verification happens.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1) return wrong_key();
  int len = 0;
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data() + written), &len) != 1) {
    // Nothing of an unverified plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return wrong_key();
  }
  return out;
}

std::string hmac_hex(const StoreKey& key, std::string_view bytes) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Gives HMAC a real byte to point at when the input is empty, so it never gets a null data
  // pointer.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(KEY_BYTES),
       bytes.empty() ? &empty : reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac, &len);
  return core::hex_lower(mac, len);
}

std::string fold_identifier(std::string_view text) {
  return core::text::to_lower(core::text::trim_white_space(text));
}

std::string keyed_hash(const StoreKey& key, std::string_view text) {
  std::string folded = fold_identifier(text);
  // Blank or all-white-space text gives the empty string, not the HMAC of an empty input.
  if (folded.empty()) return {};
  return hmac_hex(key, folded);
}

}  // namespace store
