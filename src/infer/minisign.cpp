/*
 * Parses minisign public keys and signature files and checks data against them. decode_public_key
 * and decode_signature turn base64 text into fixed-size byte arrays, checking lengths before the
 * two-byte algorithm tag, so the later copies stay inside the decoded bytes. verify then checks,
 * in order: the key ids match, the signature is prehashed, libsodium initialised, the Ed25519
 * signature covers the BLAKE2b-512 digest of the data, and the global signature covers the
 * signature bytes followed by the trusted comment.
 */
#include "infer/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/encoding.h"

namespace infer::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Decoded sizes: a key is a 2-byte tag, an 8-byte key id and a 32-byte key, 42 bytes in all; a
// signature line has a 64-byte signature in place of the key, 74 bytes in all.
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

core::Error invalid_encoding() { return core::Error(core::ErrorKind::InvalidInput, std::string(kInvalidEncoding)); }
core::Error unsupported_algorithm() {
  return core::Error(core::ErrorKind::Unsupported, std::string(kUnsupportedAlgorithm));
}

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> decode_base64(std::string_view text) {
  return core::base64::decode(trim_ascii(text));
}

// The first `max` lines, each without its line feed and one trailing CR.
std::vector<std::string_view> first_lines(std::string_view text, size_t max) {
  // Example: "a\r\nb\n" with max 4 gives "a" and "b". After the last line feed the text is empty
  // and the loop stops, so a final line feed adds no empty line.
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < max) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes, size_t offset) {
  // Precondition: bytes holds at least offset + N bytes. Every caller checks the decoded size
  // first; for example, a key's id is at offset 2 and its key at offset 10 of 42 bytes.
  std::memcpy(out.data(), bytes.data() + offset, N);
}

bool sodium_ready() {
  // sodium_init is idempotent and thread-safe; it only fails when no entropy
  // source exists, which verification does not need anyway.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool ed25519_verify(const std::array<uint8_t, 64>& sig, const uint8_t* msg, size_t len,
                    const std::array<uint8_t, 32>& pk) {
  return crypto_sign_verify_detached(sig.data(), msg, len, pk.data()) == 0;
}

}  // namespace

core::Result<ReleaseKey> decode_public_key(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes || bytes->size() != kKeyBytes) return invalid_encoding();
  // The tag is compared only after the length check, so a blob of the wrong length reports invalid
  // encoding whatever its tag. Public keys accept only "Ed".
  if (bytes->compare(0, 2, "Ed") != 0) return unsupported_algorithm();
  ReleaseKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.public_key, *bytes, 10);
  return key;
}

core::Result<Signature> decode_signature(std::string_view text) {
  // Anything after the four lines of the format is ignored.
  auto lines = first_lines(text, 4);
  if (lines.size() < 4) return invalid_encoding();
  if (!lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return invalid_encoding();
  }
  auto sig_bytes = decode_base64(lines[1]);
  if (!sig_bytes || sig_bytes->size() != kSignatureBytes) return invalid_encoding();
  Signature sig;
  // "ED" marks a prehashed signature and "Ed" a legacy one. Both decode; any other tag is
  // unsupported.
  if (sig_bytes->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (sig_bytes->compare(0, 2, "Ed") != 0) {
    return unsupported_algorithm();
  }
  copy_into(sig.key_id, *sig_bytes, 2);
  copy_into(sig.signature, *sig_bytes, 10);
  // The trusted comment keeps everything after its prefix, spaces included. Only a CR before the
  // line feed was dropped, and these exact bytes matter because the global signature covers them.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != sig.global_signature.size()) return invalid_encoding();
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

core::Result<void> verify(const ReleaseKey& key, const Signature& sig, std::string_view data) {
  if (sig.key_id != key.key_id) return core::Error(core::ErrorKind::Corrupt, "Incompatible key identifiers");
  if (!sig.prehashed) return core::Error(core::ErrorKind::Unsupported, "Legacy signatures are not accepted");
  if (!sodium_ready()) return core::Error(core::ErrorKind::Unavailable, "crypto library unavailable");

  std::array<uint8_t, 64> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(data.data()),
                     data.size(), nullptr, 0);
  if (!ed25519_verify(sig.signature, digest.data(), digest.size(), key.public_key)) {
    return core::Error(core::ErrorKind::Corrupt, "Signature verification failed");
  }

  // The global message is the 64 signature bytes followed by the comment text, for example 64 + 20
  // = 84 bytes for a 20-character comment.
  std::string global_msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_msg += sig.trusted_comment;
  if (!ed25519_verify(sig.global_signature, reinterpret_cast<const uint8_t*>(global_msg.data()),
                      global_msg.size(), key.public_key)) {
    return core::Error(core::ErrorKind::Corrupt, "Global signature verification failed");
  }
  return core::ok();
}

}  // namespace infer::minisign
