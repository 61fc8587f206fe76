#pragma once
// The user's keyring through the Secret Service on the session bus
// (gnome-keyring, KWallet, KeePassXC), as a credential store.
#include <memory>

#include "platform/credentials.h"

namespace platform {

// Each call connects on demand and gives up after a few seconds.
std::unique_ptr<CredentialStore> open_keyring();

}  // namespace platform
