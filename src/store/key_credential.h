#pragma once
// The store key in the user's credential store, with the one-time move from
// the entry that the earlier product used.
//
// Entries: service "halvesta-agent" (the key's home) and "orvik-agent" (the
// earlier one), both with user name "store-key". A locked or unreachable
// keyring is an error, never a missing entry: a new key is drawn only when the
// keyring answered that neither entry exists.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/credentials.h"
#include "store/key.h"

namespace store {

struct CredentialEntry {
  platform::CredentialStore* backend;
  platform::CredentialId id;
  std::string label;  // "store-key.halvesta-agent"
};

CredentialEntry current_key_entry(platform::CredentialStore& backend);
CredentialEntry earlier_key_entry(platform::CredentialStore& backend);

// The entry's bytes, nullopt when it does not exist; other failures give
// "credential store unavailable: {error}".
core::Result<std::optional<std::string>> credential_get(const CredentialEntry& entry);
// "credential store refused the key: {error}" on failure.
core::Result<void> credential_set(const CredentialEntry& entry, std::string_view secret);
// A missing entry is no error; "credential store refused the delete: {error}".
core::Result<void> credential_delete(const CredentialEntry& entry);

// True only when a value was read, it has 32 bytes, and they are the key's.
bool keys_equal(const StoreKey& key, const std::optional<std::string>& read);

// Receives the warnings of key resolution; by default they go to the log
// under the target "store".
using Warn = std::function<void(const std::string&)>;
void log_warning(const std::string& message);

// Finds the key in the current entry, else moves it from the earlier entry,
// else draws a new one and stores it in the current entry.
core::Result<StoreKey> resolve_store_key(const CredentialEntry& current, const CredentialEntry& earlier,
                                         const Warn& warn = log_warning);

// resolve_store_key over the two entries of `backend`.
core::Result<StoreKey> key_from_credential_store(platform::CredentialStore& backend, const Warn& warn = log_warning);
// The same over the user's keyring.
core::Result<StoreKey> key_from_credential_store();

// The key the programs use: HALVESTA_STORE_KEY_HEX when set (and then removed
// from the environment), else the credential store, whose failures get the
// context "store key from the OS credential store".
core::Result<StoreKey> load_store_key(platform::CredentialStore& backend, const Warn& warn = log_warning);

}  // namespace store
