#pragma once
// The per-user data folder, and the one-time move of the earlier product's folder.
//
// The folder is HALVESTA_DATA_DIR when set (even to an empty text), else
// ORVIK_DATA_DIR when set, else the default <XDG data home>/Halvesta, except
// that the earlier <XDG data home>/Orvik stays in use while the new folder has
// no entries and the old one is a folder. Paths are used as found: nothing is
// canonicalised or created here.
#include <filesystem>
#include <string>
#include <utility>

#include "core/error.h"
#include "platform/user_dirs.h"

namespace paths {

struct DataDirs {
  std::filesystem::path new_dir;  // <base>/Halvesta
  std::filesystem::path old_dir;  // <base>/Orvik, the earlier product's folder
};

struct MigrationOutcome {
  enum class Kind {
    NothingToMove,  // the old folder is not an existing directory
    Moved,          // renamed onto the new place
    NewInUse,       // both exist and the new one has entries; neither touched
    Failed,         // `message` says which step failed; the old folder stays
  };
  Kind kind = Kind::NothingToMove;
  std::string message;

  static MigrationOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const MigrationOutcome&) const = default;
};

// The two default folders, or "no per-user data directory on this system".
core::Result<DataDirs> default_dirs(const platform::UserContext& user = platform::current_user());

// The data folder, without moving anything.
core::Result<std::filesystem::path> data_dir(const platform::UserContext& user = platform::current_user());

// As data_dir, but without an environment override the old default folder is
// first moved onto the new one (an override gives NothingToMove).
core::Result<std::pair<std::filesystem::path, MigrationOutcome>> data_dir_migrating(
    const platform::UserContext& user = platform::current_user());

// Moves `old_dir` to `new_dir` when the new one is missing or empty. Never an
// error of its own: a failed step is MigrationOutcome::Failed.
MigrationOutcome migrate_old_dir(const std::filesystem::path& new_dir, const std::filesystem::path& old_dir);

// True when listing the folder yields a first item (an entry, or an error reading
// one); false when it cannot be listed or is empty.
bool dir_has_entries(const std::filesystem::path& dir);

}  // namespace paths
