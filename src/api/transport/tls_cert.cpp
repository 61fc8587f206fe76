/*
 * Builds and checks the local CA and server certificates with OpenSSL. Both kinds start from a
 * fresh P-256 key and new_cert's common fields; make_ca_cert adds CA extensions and signs with its
 * own key, while make_server_cert parses the CA texts and signs the leaf with the CA key. encode
 * turns a result into CRLF PEM texts with its end of validity. check_cert parses a stored
 * certificate, proves its key by a sign-and-verify probe and checks the signature under the
 * issuer. The OpenSSL error queue is cleared after each check, so later openssl_error calls never
 * report a stale error.
 */
#include "api/transport/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <vector>

#include "api/transport/tls.h"

namespace api::tls {

namespace {

// Lets unique_ptr release each OpenSSL type through its own free function.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// The last OpenSSL error as an Error, clearing the queue.
core::Error openssl_error(std::string_view fallback) {
  // ERR_get_error gives the oldest queued code; the rest are cleared so that none leaks into a
  // later failure's message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(core::ErrorKind::Internal, std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return core::Error(core::ErrorKind::Internal, buf);
}

BioPtr memory_bio(std::string_view text) {
  // BIO_new_mem_buf takes an int length; a longer text gives null, which callers treat as
  // unparsable.
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

KeyPtr generate_p256() { return KeyPtr(EVP_EC_gen("P-256")); }

// A null result may leave errors queued; the public callers clear them.
KeyPtr parse_private_key(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The first certificate of a PEM text. The listener loads any further ones as a
// chain, so a broken later block makes the text unusable too; text outside the
// blocks is ignored, as OpenSSL does.
CertPtr parse_certificate(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (cert) {
    // Reads and drops every further block until the first read fails.
    while (CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))) {
    }
    // A clean end leaves PEM's no-start-line as the last error; any other error means a later
    // block was broken, so the whole text is refused.
    unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) cert.reset();
  }
  ERR_clear_error();
  return cert;
}

// Whether `key` signs what `cert`'s public key verifies. Comparing the public
// halves is not enough: a key file with a damaged private part still carries
// the intact public point.
bool signs_for(EVP_PKEY* key, X509* cert) {
  static constexpr unsigned char PROBE[] = "halvesta key probe";
  EVP_PKEY* public_key = X509_get0_pubkey(cert);
  MdCtxPtr sign(EVP_MD_CTX_new()), verify(EVP_MD_CTX_new());
  std::vector<unsigned char> signature;
  // The first DigestSign call, with no buffer, gives only the maximum signature length.
  size_t length = 0;
  bool ok = public_key && sign && verify &&
            EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(sign.get(), nullptr, &length, PROBE, sizeof PROBE) == 1;
  if (ok) {
    signature.resize(length);
    // The second call writes the signature and sets length to its real size, which for DER-encoded
    // ECDSA can be shorter than the maximum.
    ok = EVP_DigestSign(sign.get(), signature.data(), &length, PROBE, sizeof PROBE) == 1 &&
         EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, public_key) == 1 &&
         EVP_DigestVerify(verify.get(), signature.data(), length, PROBE, sizeof PROBE) == 1;
  }
  // A failed probe is an answer, not an error, so nothing is left queued.
  ERR_clear_error();
  return ok;
}

bool set_name(X509_NAME* name, std::string_view common_name) {
  auto add = [name](const char* field, std::string_view value) {
    // Position -1 appends each entry, so CN comes before O.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  return add("CN", common_name) && add("O", "Halvesta");
}

// A random positive 127-bit serial number.
bool set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the DER integer positive; setting the next bit keeps the leading
  // byte nonzero, so all 16 bytes survive. A first byte of 0xFF becomes 0x7F; 0x00 becomes 0x40.
  bytes[0] &= 0x7F;
  bytes[0] |= 0x40;  // never a short or zero serial
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // With no config, the value string is parsed directly; ctx supplies the certificates that "hash"
  // and "keyid" are taken from.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Version 3, serial, validity from now - BACKDATE_SECS to now + lifetime, subject
// and public key.
CertPtr new_cert(EVP_PKEY* key, std::string_view common_name, int64_t now, int64_t lifetime) {
  // With now = 1,000,000 and the server lifetime, notBefore is 913,600 and notAfter is 32,536,000.
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_random_serial(cert.get()) ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now - BACKDATE_SECS)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(now + lifetime)) ||
      !set_name(X509_get_subject_name(cert.get()), common_name) || X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  return cert;
}

// not_after comes from the caller's own sum rather than from the certificate, so the meta file
// gets the same number that was set.
core::Result<MadeCert> encode(X509* cert, EVP_PKEY* key, int64_t not_after) {
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return openssl_error("PEM encoding failed").context("encode PEM");
  return MadeCert{to_crlf(bio_text(cert_bio.get())), to_crlf(bio_text(key_bio.get())), not_after};
}

}  // namespace

std::string to_crlf(std::string_view text) {
  std::string out;
  // Reserves about one extra byte per PEM line of 64 characters for the inserted CRs.
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    // An LF already after a CR is left alone: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

bool is_pem_private_key(std::string_view text) {
  bool ok = parse_private_key(text) != nullptr;
  ERR_clear_error();
  return ok;
}

CertFault check_cert(std::string_view cert_pem, std::string_view key_pem,
                     std::optional<std::string_view> issuer_cert_pem) {
  CertPtr cert = parse_certificate(cert_pem);
  if (!cert) return CertFault::NotACertificate;
  KeyPtr key = parse_private_key(key_pem);
  if (!key || !signs_for(key.get(), cert.get())) {
    ERR_clear_error();
    return CertFault::NotItsKey;
  }
  // An issuer text that does not parse leaves issuer_key null, so the result is BadSignature.
  CertPtr issuer = issuer_cert_pem ? parse_certificate(*issuer_cert_pem) : nullptr;
  // Without an issuer, the certificate's own key is used, which checks self-signing.
  EVP_PKEY* issuer_key = X509_get0_pubkey(issuer_cert_pem ? issuer.get() : cert.get());
  bool signed_by_issuer = issuer_key && X509_verify(cert.get(), issuer_key) == 1;
  ERR_clear_error();
  return signed_by_issuer ? CertFault::None : CertFault::BadSignature;
}

core::Result<MadeCert> make_ca_cert(int64_t now) {
  KeyPtr key = generate_p256();
  if (!key) return openssl_error("key generation failed").context("generate CA key");
  CertPtr cert = new_cert(key.get(), "Halvesta Local CA", now, CA_LIFETIME_SECS);
  // Issuer set to its own subject makes the CA self-issued.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
    return openssl_error("certificate fields refused").context("CA params");
  X509V3_CTX ctx;
  // Issuer and subject are both the CA, so the subject key identifier hashes its own key.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Path length 0 and the loopback-only name constraints are critical, so clients that do not
  // understand them must refuse the CA.
  if (!add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_extension(cert.get(), &ctx, NID_name_constraints,
                     "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
                     "permitted;IP:::1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF") ||
      !add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash"))
    return openssl_error("extension refused").context("CA params");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return openssl_error("signing failed").context("self-sign CA");
  return encode(cert.get(), key.get(), now + CA_LIFETIME_SECS);
}

core::Result<MadeCert> make_server_cert(std::string_view ca_cert_pem, std::string_view ca_key_pem, int64_t now) {
  KeyPtr ca_key = parse_private_key(ca_key_pem);
  if (!ca_key) return openssl_error("not a PEM private key").context("load CA key");
  BioPtr ca_bio = memory_bio(ca_cert_pem);
  // Only the first block is read here; the later-block check of parse_certificate is not applied.
  CertPtr ca(ca_bio ? PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca) return openssl_error("not a PEM certificate").context("load CA cert");

  KeyPtr key = generate_p256();
  if (!key) return openssl_error("key generation failed").context("generate leaf key");
  CertPtr cert = new_cert(key.get(), "Halvesta Agent (127.0.0.1)", now, SERVER_LIFETIME_SECS);
  // The issuer name is copied from the CA's subject so that clients can match the leaf to the CA.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) != 1)
    return openssl_error("certificate fields refused");
  X509V3_CTX ctx;
  // With the CA as issuer in ctx, the authority key identifier is taken from the CA's subject key
  // identifier.
  X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
  if (!add_extension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid"))
    return openssl_error("extension refused");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0)
    return openssl_error("signing failed").context("sign leaf");
  // The leaf's own key is encoded; the CA key only signs.
  return encode(cert.get(), key.get(), now + SERVER_LIFETIME_SECS);
}

}  // namespace api::tls
