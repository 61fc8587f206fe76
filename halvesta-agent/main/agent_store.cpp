/*
 * Opens the agent's store: the store key comes from the user's keyring through the platform
 * keyring, and open_agent_store opens the store file in the data folder with it, failing before
 * any open when the key cannot be loaded.
 */
#include "main/agent_store.h"

#include "platform/desktop/keyring.h"
#include "store/key_credential.h"

namespace halvesta_agent {

core::Result<store::StoreKey> load_store_key() {
  auto keyring = platform::open_keyring();
  return store::load_store_key(*keyring);
}

core::Result<std::unique_ptr<store::Store>> open_agent_store(const std::filesystem::path& data_dir) {
  auto key = HALVESTA_TRY(load_store_key());
  return store::open(data_dir / store::STORE_FILE_NAME, key);
}

}  // namespace halvesta_agent
