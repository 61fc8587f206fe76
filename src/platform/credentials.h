#pragma once
// The user's credential store: secret byte strings found by a service and a
// user name. On Linux it is the keyring behind the Secret Service
// (platform/desktop/keyring.h).
//
// A missing entry is not an error (get answers nullopt); a keyring that is
// locked, absent from the session bus or otherwise unreachable is an error of
// kind Unavailable, never "missing", so that callers do not mint a new secret
// over one they merely could not read. Errors carry the credential store's own
// description ("the keyring is locked", "The name org.freedesktop.secrets was
// not provided by any .service files"). Nothing here prompts the user.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace platform {

struct CredentialId {
  std::string service;  // "halvesta-agent"
  std::string user;     // "store-key"
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's secret bytes, nullopt when there is no such entry.
  virtual core::Result<std::optional<std::string>> get(const CredentialId& id) = 0;
  // Creates the entry or replaces its secret. `label` is the name a keyring
  // manager shows for it.
  virtual core::Result<void> set(const CredentialId& id, std::string_view label, std::string_view secret) = 0;
  // Removes the entry; a missing entry is no error.
  virtual core::Result<void> remove(const CredentialId& id) = 0;
};

}  // namespace platform
