#pragma once
// The store as the agent's commands open it, and the enrolment kept in it.
#include <filesystem>
#include <memory>

#include "core/error.h"
#include "report/console.h"
#include "store/store.h"

namespace halvesta_agent {

// HALVESTA_STORE_KEY_HEX when set (then removed from the environment), else
// the key in the user's keyring.
core::Result<store::StoreKey> load_store_key();

// "orvik.db" in the data folder, opened with load_store_key().
core::Result<std::unique_ptr<store::Store>> open_agent_store(const std::filesystem::path& data_dir);

}  // namespace halvesta_agent
