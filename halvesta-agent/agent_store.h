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

// Keeps the enrolment (the device key encrypted) and starts the exports after
// what the store already holds; a policy, its tag and a bundle target of an
// earlier console are forgotten.
core::Result<void> save_enrolment(store::Store& s, const report::Enrolment& enrolment);

// The computer's name for the console: the host name when not blank, else
// "unknown"; control characters dropped, at most 255 characters.
std::string computer_name();

}  // namespace halvesta_agent
