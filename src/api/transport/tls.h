#pragma once
// The local certificate authority and the API's server certificate.
//
// The agent makes its own CA for this user on this computer and keeps it, with a
// server certificate for 127.0.0.1 and "localhost", in the tls folder of the data
// folder. The CA may sign end-entity certificates only (path length 0), and only
// for the loopback names (name constraints), so it can vouch for nothing but the
// local agent. Both are ECDSA P-256 with SHA-256 signatures; each is made anew when
// its files are missing or unusable or it is within 30 days of its end. Unusable
// covers damage: a certificate that does not parse, a key that is not the one
// the certificate holds, a signature that does not verify under the issuer, a
// malformed meta file. A CA or server certificate given up for damage is logged
// as a warning naming the file.
//
// Files (PEM with CRLF line ends; keys PKCS #8, "PRIVATE KEY"):
//   orvik-local-ca.pem, orvik-local-ca.key, orvik-local-ca.meta.json
//   orvik-agent.pem,    orvik-agent.key,    orvik-agent.meta.json
// The meta files hold {"not_after_unix":<end of validity>} with no white space.
// Files are written in place; the keys get mode 0600 and the folder mode 0700,
// whatever the process umask.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "paths/discovery.h"
#include "paths/secure_data_dir.h"

namespace api::tls {

// The names are the data folder's, which checks these files at start.
inline constexpr std::string_view CA_CERT_FILE = paths::LOCAL_CA_FILE;
inline constexpr std::string_view CA_KEY_FILE = paths::CA_KEY_FILE;
inline constexpr std::string_view CA_META_FILE = paths::CA_META_FILE;
inline constexpr std::string_view SERVER_CERT_FILE = paths::SERVER_CERT_FILE;
inline constexpr std::string_view SERVER_KEY_FILE = paths::SERVER_KEY_FILE;
inline constexpr std::string_view SERVER_META_FILE = paths::SERVER_META_FILE;

// A certificate is made anew from this long before its end (30 days).
inline constexpr int64_t RENEWAL_MARGIN_SECS = 2'592'000;
inline constexpr int64_t CA_LIFETIME_SECS = 63'072'000;      // 730 days
inline constexpr int64_t SERVER_LIFETIME_SECS = 31'536'000;  // 365 days
// Both certificates are valid from one day before they were made.
inline constexpr int64_t BACKDATE_SECS = 86'400;

// What the listener serves: the texts of orvik-agent.pem and orvik-agent.key.
struct LocalTls {
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Makes sure the folder holds a usable CA and server certificate, making or
// renewing what is due, and gives the server pair. Writes nothing when both are
// reusable. Errors carry the failed step's context ("create <dir>",
// "generate CA key", "self-sign CA", "write CA cert", "load CA key",
// "load CA cert", "generate leaf key", "sign leaf", "write leaf cert",
// "write <file>").
core::Result<LocalTls> ensure_local_tls(const std::filesystem::path& dir);

// The certificate and key texts as read, or none when either file is unreadable,
// not UTF-8 or blank, or the key text is not a PEM private key. The certificate is
// not parsed.
std::optional<std::pair<std::string, std::string>> load_pem_pair(const std::filesystem::path& dir,
                                                                 std::string_view cert_file,
                                                                 std::string_view key_file);

// True when the meta file is missing or malformed, or its end of validity is at
// most RENEWAL_MARGIN_SECS after now.
bool cert_needs_renewal(const std::filesystem::path& dir, std::string_view meta_file);

// Writes {"not_after_unix":N} to dir/meta_file. Error context: "write <meta_file>".
core::Result<void> write_cert_meta(const std::filesystem::path& dir, std::string_view meta_file,
                                   int64_t not_after_unix);

// Writes a private key with mode 0600. Error context: "write <path>".
core::Result<void> write_key_file(const std::filesystem::path& path, std::string_view key_pem);

}  // namespace api::tls
