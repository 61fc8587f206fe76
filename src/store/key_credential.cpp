/*
 * Finds the store key in the credential store, moving it from the earlier entry to the current one
 * when needed, and only as a last step draws and stores a new key. The get, set and delete
 * wrappers keep each backend error's kind and prefix its message. resolve_store_key combines them,
 * and load_store_key checks the environment override before any of it. Each secret that is read
 * sits in an optional, and a Wipe guard clears it at scope end.
 */
#include "store/key_credential.h"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "core/random.h"
#include "platform/desktop/keyring.h"

namespace store {

namespace {

constexpr const char* KEY_USER = "store-key";

CredentialEntry entry_for(platform::CredentialStore& backend, const char* service) {
  return {&backend, {service, KEY_USER}, std::string(KEY_USER) + "." + service};
}

core::Error wrap(core::Error e, const char* what) {
  return core::Error(e.kind(), std::string(what) + e.message());
}

// Holds a reference, so it clears whatever the optional holds when the scope ends, including on
// early returns.
struct Wipe {
  std::optional<std::string>& value;
  ~Wipe() {
    if (value) OPENSSL_cleanse(value->data(), value->size());
  }
};

core::Error wrong_length(size_t n) {
  return core::Error(core::ErrorKind::Corrupt, "stored key has " + std::to_string(n) + " bytes, expected 32");
}

}  // namespace

CredentialEntry current_key_entry(platform::CredentialStore& backend) { return entry_for(backend, "halvesta-agent"); }
CredentialEntry earlier_key_entry(platform::CredentialStore& backend) { return entry_for(backend, "orvik-agent"); }

core::Result<std::optional<std::string>> credential_get(const CredentialEntry& entry) {
  auto r = entry.backend->get(entry.id);
  if (!r) return wrap(std::move(r).error(), "credential store unavailable: ");
  return r;
}

core::Result<void> credential_set(const CredentialEntry& entry, std::string_view secret) {
  auto r = entry.backend->set(entry.id, entry.label, secret);
  if (!r) return wrap(std::move(r).error(), "credential store refused the key: ");
  return r;
}

core::Result<void> credential_delete(const CredentialEntry& entry) {
  auto r = entry.backend->remove(entry.id);
  if (!r) return wrap(std::move(r).error(), "credential store refused the delete: ");
  return r;
}

bool keys_equal(const StoreKey& key, const std::optional<std::string>& read) {
  return read && read->size() == KEY_BYTES && CRYPTO_memcmp(read->data(), key.data(), KEY_BYTES) == 0;
}

void log_warning(const std::string& message) {
  if (auto logger = spdlog::get("store")) logger->warn(message);
  else spdlog::warn("store: {}", message);
}

core::Result<StoreKey> resolve_store_key(const CredentialEntry& current, const CredentialEntry& earlier, const Warn& warn) {
  auto cur = HALVESTA_TRY(credential_get(current));
  Wipe wipe_cur{cur};

  if (cur) {
    // A current entry of the wrong length is an error; the earlier entry is not tried in its
    // place.
    if (cur->size() != KEY_BYTES) return wrong_length(cur->size());
    StoreKey key = StoreKey::from_bytes(*cur);
    // A failed read of the earlier entry is ignored here, because the current key is already
    // usable.
    auto old = credential_get(earlier);
    if (old && *old) {
      Wipe wipe_old{*old};
      // The earlier entry is deleted only when it holds the same key; a different key there is
      // kept.
      if (keys_equal(key, *old)) {
        if (auto d = credential_delete(earlier); !d) warn("could not delete the old store key entry: " + d.error().message());
      } else {
        warn("the old store key entry holds another key; it is left in place");
      }
    }
    return key;
  }

  // Here a read failure is an error, so a locked or unreachable keyring never leads to drawing a
  // new key.
  auto old = HALVESTA_TRY(credential_get(earlier));
  Wipe wipe_old{old};
  if (old) {
    if (old->size() != KEY_BYTES) return wrong_length(old->size());
    StoreKey key = StoreKey::from_bytes(*old);
    if (auto s = credential_set(current, key.view()); !s) {
      warn("could not copy the store key to its new entry: " + s.error().message());
      return key;
    }
    // The earlier entry is deleted only after the copy reads back equal; every failure before that
    // still returns the key and leaves the earlier entry in place.
    auto back = credential_get(current);
    if (!back) {
      warn("could not copy the store key to its new entry: " + back.error().message());
      return key;
    }
    Wipe wipe_back{*back};
    if (!keys_equal(key, *back)) {
      warn("the new store key entry did not read back; the old one stays in use");
      return key;
    }
    if (auto d = credential_delete(earlier); !d) warn("could not delete the old store key entry: " + d.error().message());
    return key;
  }

  std::string fresh = core::random_bytes(KEY_BYTES);
  StoreKey key = StoreKey::from_bytes(fresh);
  OPENSSL_cleanse(fresh.data(), fresh.size());
  // Failing to store the new key is an error, so the program never uses a key that would be gone
  // at the next start.
  HALVESTA_TRY(credential_set(current, key.view()), "store new key in the credential store");
  return key;
}

core::Result<StoreKey> key_from_credential_store(platform::CredentialStore& backend, const Warn& warn) {
  return resolve_store_key(current_key_entry(backend), earlier_key_entry(backend), warn);
}

core::Result<StoreKey> key_from_credential_store() {
  auto keyring = platform::open_keyring();
  // The keyring lives only for this call, and warnings go to the log.
  return key_from_credential_store(*keyring);
}

core::Result<StoreKey> load_store_key(platform::CredentialStore& backend, const Warn& warn) {
  auto env = HALVESTA_TRY(take_key_from_environment());
  // An override that is set but malformed fails through HALVESTA_TRY instead of falling back to
  // the credential store.
  if (env) return *env;
  return key_from_credential_store(backend, warn).context("store key from the OS credential store");
}

}  // namespace store
