#include "api/transport/tls.h"

#include <chrono>
#include <limits>
#include <system_error>

#include "api/transport/tls_cert.h"
#include "core/files.h"
#include "core/json.h"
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

}  // namespace

std::optional<std::pair<std::string, std::string>> load_pem_pair(const fs::path& dir, std::string_view cert_file,
                                                                 std::string_view key_file) {
  auto cert = read_text(dir / cert_file);
  if (!cert) return std::nullopt;
  auto key = read_text(dir / key_file);
  if (!key || is_blank(*cert) || is_blank(*key) || !is_pem_private_key(*key)) return std::nullopt;
  return std::pair{std::move(*cert), std::move(*key)};
}

bool cert_needs_renewal(const fs::path& dir, std::string_view meta_file) {
  auto text = read_text(dir / meta_file);
  if (!text) return true;
  auto value = core::json::parse(*text);
  if (!value.ok() || !value->is_object()) return true;
  auto it = value->find("not_after_unix");
  if (it == value->end()) return true;
  int64_t not_after = 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    not_after = it->get<int64_t>();
  } else if (it->is_number_unsigned() &&
             it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    not_after = static_cast<int64_t>(it->get<uint64_t>());
  } else {
    return true;
  }
  // Subtracting the margin cannot overflow for the values that reach here but
  // the most negative ones; those are long past anyway.
  if (not_after < std::numeric_limits<int64_t>::min() + RENEWAL_MARGIN_SECS) return true;
  return now_unix() >= not_after - RENEWAL_MARGIN_SECS;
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
  auto ca_pair = load_pem_pair(dir, CA_CERT_FILE, CA_KEY_FILE);
  if (ca_pair && !cert_needs_renewal(dir, CA_META_FILE)) {
    ca_cert = std::move(ca_pair->first);
    ca_key = std::move(ca_pair->second);
  } else {
    auto ca = HALVESTA_TRY(make_ca_cert(now_unix()));
    HALVESTA_TRY(write_key_file(dir / CA_KEY_FILE, ca.key_pem));
    HALVESTA_TRY(write_cert_file(dir / CA_CERT_FILE, ca.cert_pem, "write CA cert"));
    HALVESTA_TRY(write_cert_meta(dir, CA_META_FILE, ca.not_after_unix));
    // From here the server certificate counts as due, also for a later start
    // should this one fail before the new one is written.
    std::error_code ignored;
    fs::remove(dir / SERVER_META_FILE, ignored);
    ca_cert = std::move(ca.cert_pem);
    ca_key = std::move(ca.key_pem);
    new_ca = true;
  }

  // The server certificate.
  if (!new_ca) {
    auto pair = load_pem_pair(dir, SERVER_CERT_FILE, SERVER_KEY_FILE);
    if (pair && !cert_needs_renewal(dir, SERVER_META_FILE))
      return LocalTls{std::move(pair->first), std::move(pair->second)};
  }
  auto leaf = HALVESTA_TRY(make_server_cert(ca_cert, ca_key, now_unix()));
  HALVESTA_TRY(write_key_file(dir / SERVER_KEY_FILE, leaf.key_pem));
  HALVESTA_TRY(write_cert_file(dir / SERVER_CERT_FILE, leaf.cert_pem, "write leaf cert"));
  HALVESTA_TRY(write_cert_meta(dir, SERVER_META_FILE, leaf.not_after_unix));
  return LocalTls{std::move(leaf.cert_pem), std::move(leaf.key_pem)};
}

}  // namespace api::tls
