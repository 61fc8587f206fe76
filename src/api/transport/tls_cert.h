#pragma once
// X.509 making for the local CA: keys, certificates and their PEM texts.
// PEM texts come out with CRLF line ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace api::tls {

struct MadeCert {
  std::string cert_pem;
  std::string key_pem;
  int64_t not_after_unix = 0;
};

// A self-signed CA made at `now_unix`. Error contexts: "generate CA key",
// "CA params", "self-sign CA".
core::Result<MadeCert> make_ca_cert(int64_t now_unix);

// A server certificate for 127.0.0.1 and "localhost", signed by the CA of the
// given texts. Error contexts: "load CA key", "load CA cert", "generate leaf key",
// "sign leaf".
core::Result<MadeCert> make_server_cert(std::string_view ca_cert_pem, std::string_view ca_key_pem,
                                        int64_t now_unix);

// Why a stored certificate cannot serve with its key text.
enum class CertFault {
  None,
  NotACertificate,  // the first PEM block is no certificate, or a later one is broken
  NotItsKey,        // the key's signatures do not verify under the certificate's key
  BadSignature,     // the certificate's own signature does not verify under its issuer
};

// Checks a certificate text against its key text and its issuer's certificate
// text (none: the certificate is self-signed). The key text must be a PEM
// private key; one that is not counts as NotItsKey.
CertFault check_cert(std::string_view cert_pem, std::string_view key_pem,
                     std::optional<std::string_view> issuer_cert_pem);

// True when the text holds a PEM private key OpenSSL can use.
bool is_pem_private_key(std::string_view text);

// LF line ends to CRLF (a CR already in front of an LF is kept as it is).
std::string to_crlf(std::string_view text);

}  // namespace api::tls
