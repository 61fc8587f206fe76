#include "api/transport/tls.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <variant>

#include "api/transport/tls_cert.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "paths/discovery.h"

namespace api::tls {

namespace {

namespace fs = std::filesystem;

constexpr auto PRIVATE_DIR = fs::perms::owner_all;                              // 0700
constexpr auto PRIVATE_FILE = fs::perms::owner_read | fs::perms::owner_write;  // 0600

int64_t now_unix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> read_text(const fs::path& path) { return paths::read_small_file(path); }

bool is_blank(std::string_view text) { return core::text::trim_white_space(text).empty(); }

core::Result<void> write_cert_file(const fs::path& path, std::string_view pem, std::string phrase) {
  return core::write_file_in_place(path, pem).context(std::move(phrase));
}

using PemPair = std::pair<std::string, std::string>;

// Why a stored certificate is not reused: the file at fault and what is wrong
// with it.
struct NotReused {
  std::string_view file;
  std::string reason;
};

bool is_missing(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

std::string unreadable_reason(const fs::path& path) { return is_missing(path) ? "missing" : "unreadable"; }

// The texts of a certificate and its key as read, or why they cannot be used.
std::variant<PemPair, NotReused> read_pem_pair(const fs::path& dir, std::string_view cert_file,
                                               std::string_view key_file) {
  auto cert = read_text(dir / cert_file);
  if (!cert) return NotReused{cert_file, unreadable_reason(dir / cert_file)};
  auto key = read_text(dir / key_file);
  if (!key) return NotReused{key_file, unreadable_reason(dir / key_file)};
  if (is_blank(*cert)) return NotReused{cert_file, "empty"};
  if (is_blank(*key)) return NotReused{key_file, "empty"};
  if (!is_pem_private_key(*key)) return NotReused{key_file, "not a PEM private key"};
  return PemPair{std::move(*cert), std::move(*key)};
}

enum class MetaState { InTime, Due, Missing, Malformed };

MetaState read_meta_state(const fs::path& dir, std::string_view meta_file) {
  auto text = read_text(dir / meta_file);
  if (!text) return is_missing(dir / meta_file) ? MetaState::Missing : MetaState::Malformed;
  auto value = core::json::parse(*text);
  if (!value.ok() || !value->is_object()) return MetaState::Malformed;
  auto it = value->find("not_after_unix");
  if (it == value->end()) return MetaState::Malformed;
  int64_t not_after = 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    not_after = it->get<int64_t>();
  } else if (it->is_number_unsigned() &&
             it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    not_after = static_cast<int64_t>(it->get<uint64_t>());
  } else {
    return MetaState::Malformed;
  }
  // Subtracting the margin cannot overflow for the values that reach here but
  // the most negative ones; those are long past anyway.
  if (not_after < std::numeric_limits<int64_t>::min() + RENEWAL_MARGIN_SECS) return MetaState::Due;
  return now_unix() >= not_after - RENEWAL_MARGIN_SECS ? MetaState::Due : MetaState::InTime;
}

// A stored certificate with its key, reused only when it parses, its key is
// the one it certifies, it is signed by its issuer (none: by itself) and its
// meta file says it is in time. A damaged certificate left in use would fail
// every start (or every client) until its end, so it is made anew as well.
struct Stored {
  std::string_view cert_file, key_file, meta_file;
  std::optional<std::string_view> issuer_cert_pem;
  // A missing meta file is how a renewal is asked for, not a fault.
  bool missing_meta_is_due = false;
};

// The texts when they can be reused, else the fault, if any: a certificate
// never made, or due, is made anew without one.
struct Loaded {
  std::optional<PemPair> pair;
  std::optional<NotReused> fault;
};

Loaded load_stored(const fs::path& dir, const Stored& stored) {
  auto read = read_pem_pair(dir, stored.cert_file, stored.key_file);
  if (auto* not_reused = std::get_if<NotReused>(&read)) {
    if (is_missing(dir / stored.cert_file) && is_missing(dir / stored.key_file)) return {};
    return {std::nullopt, std::move(*not_reused)};
  }
  auto& pair = std::get<PemPair>(read);
  switch (check_cert(pair.first, pair.second, stored.issuer_cert_pem)) {
    case CertFault::None:
      break;
    case CertFault::NotACertificate:
      return {std::nullopt, NotReused{stored.cert_file, "not a PEM certificate"}};
    case CertFault::NotItsKey:
      return {std::nullopt, NotReused{stored.key_file, "not the key of " + std::string(stored.cert_file)}};
    case CertFault::BadSignature:
      return {std::nullopt, NotReused{stored.cert_file, stored.issuer_cert_pem ? "not signed by the local CA"
                                                                               : "its signature does not verify"}};
  }
  switch (read_meta_state(dir, stored.meta_file)) {
    case MetaState::InTime:
      return {std::move(pair), std::nullopt};
    case MetaState::Due:
      return {};
    case MetaState::Missing:
      if (stored.missing_meta_is_due) return {};
      return {std::nullopt, NotReused{stored.meta_file, "missing"}};
    case MetaState::Malformed:
      return {std::nullopt, NotReused{stored.meta_file, "malformed"}};
  }
  return {};
}

// Clients and the native-messaging host see a renewed CA only as a failing
// handshake, so a CA given up for damage says which file and why.
void warn_not_reused(const fs::path& dir, const Loaded& loaded, std::string_view made) {
  if (!loaded.fault) return;
  core::logger("api::tls")->warn("local CA: could not use {} ({}); made {}", (dir / loaded.fault->file).string(),
                                 loaded.fault->reason, made);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> load_pem_pair(const fs::path& dir, std::string_view cert_file,
                                                                 std::string_view key_file) {
  auto read = read_pem_pair(dir, cert_file, key_file);
  if (auto* pair = std::get_if<PemPair>(&read)) return std::move(*pair);
  return std::nullopt;
}

bool cert_needs_renewal(const fs::path& dir, std::string_view meta_file) {
  return read_meta_state(dir, meta_file) != MetaState::InTime;
}

core::Result<void> write_cert_meta(const fs::path& dir, std::string_view meta_file, int64_t not_after_unix) {
  std::string text = "{\"not_after_unix\":" + std::to_string(not_after_unix) + "}";
  return core::write_file_in_place(dir / meta_file, text).context("write " + std::string(meta_file));
}

core::Result<void> write_key_file(const fs::path& path, std::string_view key_pem) {
  return core::write_file_in_place(path, key_pem, PRIVATE_FILE).context("write " + path.string());
}

core::Result<LocalTls> ensure_local_tls(const fs::path& dir) {
  HALVESTA_TRY(core::create_dirs(dir, PRIVATE_DIR), "create " + dir.string());

  // The CA.
  std::string ca_cert, ca_key;
  bool new_ca = false;
  auto stored_ca = load_stored(dir, {CA_CERT_FILE, CA_KEY_FILE, CA_META_FILE, std::nullopt});
  if (stored_ca.pair) {
    ca_cert = std::move(stored_ca.pair->first);
    ca_key = std::move(stored_ca.pair->second);
  } else {
    auto ca = HALVESTA_TRY(make_ca_cert(now_unix()));
    HALVESTA_TRY(write_key_file(dir / CA_KEY_FILE, ca.key_pem));
    HALVESTA_TRY(write_cert_file(dir / CA_CERT_FILE, ca.cert_pem, "write CA cert"));
    HALVESTA_TRY(write_cert_meta(dir, CA_META_FILE, ca.not_after_unix));
    // From here the server certificate counts as due, also for a later start
    // should this one fail before the new one is written.
    std::error_code ignored;
    fs::remove(dir / SERVER_META_FILE, ignored);
    warn_not_reused(dir, stored_ca, "a new CA, which clients must trust anew");
    ca_cert = std::move(ca.cert_pem);
    ca_key = std::move(ca.key_pem);
    new_ca = true;
  }

  // The server certificate.
  if (!new_ca) {
    auto stored = load_stored(dir, {SERVER_CERT_FILE, SERVER_KEY_FILE, SERVER_META_FILE, ca_cert, true});
    if (stored.pair) return LocalTls{std::move(stored.pair->first), std::move(stored.pair->second)};
    warn_not_reused(dir, stored, "a new server certificate");
  }
  auto leaf = HALVESTA_TRY(make_server_cert(ca_cert, ca_key, now_unix()));
  HALVESTA_TRY(write_key_file(dir / SERVER_KEY_FILE, leaf.key_pem));
  HALVESTA_TRY(write_cert_file(dir / SERVER_CERT_FILE, leaf.cert_pem, "write leaf cert"));
  HALVESTA_TRY(write_cert_meta(dir, SERVER_META_FILE, leaf.not_after_unix));
  return LocalTls{std::move(leaf.cert_pem), std::move(leaf.key_pem)};
}

}  // namespace api::tls
