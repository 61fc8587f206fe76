/*
 * Reads, writes and deletes text values of the meta table by key, each in one statement under the
 * store's lock. Secret settings sit on top of these. Writing encrypts the text with the store's
 * key and stores it as lower-case hex. Reading hex-decodes it, decrypts it and checks that it is
 * UTF-8.
 */
#include "store/settings.h"

#include "core/encoding.h"
#include "core/text.h"
#include "store/schema.h"
#include "store/statement.h"

namespace store {

core::Result<std::optional<std::string>> get_setting(Store& s, std::string_view key) {
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(detail::prepared(*guard, "SELECT value FROM meta WHERE key = ?1", key));
  auto step = HALVESTA_TRY(st.step());
  // No row means the key is absent: an empty optional, not an error.
  if (step == sql::Step::Done) return std::optional<std::string>();
  auto v = HALVESTA_TRY(st.text(0));
  return std::optional<std::string>(std::move(v));
}

core::Result<void> set_setting(Store& s, std::string_view key, std::string_view value) {
  return detail::execute(s, schema::REPLACE_SETTING, key, value);
}

core::Result<void> delete_setting(Store& s, std::string_view key) {
  return detail::execute(s, "DELETE FROM meta WHERE key = ?1", key);
}

core::Result<std::optional<std::string>> get_secret_setting(Store& s, std::string_view key) {
  auto value = get_setting(s, key);
  // A read error or an absent key passes through unchanged, so decoding only sees a stored value.
  if (!value || !*value) return value;
  std::string where = "meta " + std::string(key);
  std::optional<std::string> blob = core::hex_decode(**value);
  if (!blob) return core::Error(core::ErrorKind::Corrupt, "not hex").context(where);
  auto plain = HALVESTA_TRY(decrypt_blob(s, *blob), where);
  if (!core::text::is_valid_utf8(plain))
    return core::Error(core::ErrorKind::Corrupt, "invalid UTF-8").context("secret is not UTF-8");
  return std::optional<std::string>(std::move(plain));
}

core::Result<void> set_secret_setting(Store& s, std::string_view key, std::string_view text) {
  auto blob = HALVESTA_TRY(encrypt_blob(s, text));
  return set_setting(s, key, core::hex_lower(blob));
}

}  // namespace store
