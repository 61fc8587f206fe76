/*
 * Works out the per-user data folder. An environment override wins; otherwise default_dirs gives
 * the new and old folders under the data home, and choose keeps the old one while the new one has
 * no entries. data_dir only looks, while data_dir_migrating first tries migrate_old_dir and then
 * chooses, so a successful rename makes the new folder the choice. dir_has_entries is shared by
 * the choice and the move.
 */
#include "paths/data_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/os_text.h"

namespace paths {

namespace {

// HALVESTA_DATA_DIR wins whenever it is set; ORVIK_DATA_DIR is read only when
// it is not set at all.
std::optional<std::filesystem::path> env_override(const platform::UserContext& user) {
  // A variable set to an empty text still has a value and wins, giving an empty path.
  if (auto v = user.env("HALVESTA_DATA_DIR")) return std::filesystem::path(*v);
  if (auto v = user.env("ORVIK_DATA_DIR")) return std::filesystem::path(*v);
  return std::nullopt;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool is_existing_dir(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const std::filesystem::path& choose(const DataDirs& dirs) {
  // If the new folder is missing and the old one exists, the old one is used. If the new folder
  // has an entry, the new one is used. If both are missing, the new one is used.
  if (!dir_has_entries(dirs.new_dir) && is_existing_dir(dirs.old_dir)) return dirs.old_dir;
  return dirs.new_dir;
}

}  // namespace

core::Result<DataDirs> default_dirs(const platform::UserContext& user) {
  auto base = platform::data_home(user);
  if (!base) return core::Error(core::ErrorKind::NotFound, "no per-user data directory on this system");
  return DataDirs{*base / "Halvesta", *base / "Orvik"};
}

core::Result<std::filesystem::path> data_dir(const platform::UserContext& user) {
  if (auto dir = env_override(user)) return *dir;
  auto dirs = HALVESTA_TRY(default_dirs(user));
  return choose(dirs);
}

core::Result<std::pair<std::filesystem::path, MigrationOutcome>> data_dir_migrating(const platform::UserContext& user) {
  if (auto dir = env_override(user)) return std::pair{*dir, MigrationOutcome{}};
  auto dirs = HALVESTA_TRY(default_dirs(user));
  MigrationOutcome outcome = migrate_old_dir(dirs.new_dir, dirs.old_dir);
  return std::pair{choose(dirs), std::move(outcome)};
}

MigrationOutcome migrate_old_dir(const std::filesystem::path& new_dir, const std::filesystem::path& old_dir) {
  using Kind = MigrationOutcome::Kind;
  if (!is_existing_dir(old_dir)) return {Kind::NothingToMove, {}};
  if (dir_has_entries(new_dir)) return {Kind::NewInUse, {}};
  // An empty new folder is removed so that the rename can put the old folder in its place. If
  // removal fails, nothing has moved.
  if (is_existing_dir(new_dir) && ::rmdir(new_dir.c_str()) != 0) {
    return MigrationOutcome::failed("remove empty " + core::display_path(new_dir) + ": " + core::os_error_text(errno));
  }
  if (::rename(old_dir.c_str(), new_dir.c_str()) != 0) {
    return MigrationOutcome::failed("move " + core::display_path(old_dir) + " to " + core::display_path(new_dir) +
                                    ": " + core::os_error_text(errno));
  }
  return {Kind::Moved, {}};
}

bool dir_has_entries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      // After readdir returns null, a set errno marks a read error rather than the end of the
      // listing.
      found = errno != 0;  // an error reading the first item counts as an item
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    found = true;
    break;
  }
  ::closedir(d);
  return found;
}

}  // namespace paths
