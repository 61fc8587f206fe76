#pragma once
// Folders that only their user may enter: created 0700 and, where another user
// could have made them first, checked after opening.
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"

namespace platform {

// An open folder and the path it was opened by.
struct OpenDir {
  UniqueFd fd;
  std::filesystem::path path;
};

// Makes `name` under `parent` (mode 0700, an existing one is fine) and opens it
// without following a symbolic link. Refused with a Permission error unless it
// belongs to the effective user and grants no rights to group or others, so a
// planted link, another user's folder or a 0755 folder is never used.
core::Result<OpenDir> open_private_dir(const OpenDir& parent, std::string_view name);
// The same for an absolute path whose parent is shared (/tmp).
core::Result<OpenDir> open_private_dir(const std::filesystem::path& path);

// The per-user folder for sockets: <runtime>/<app>, created 0700. <runtime> is
// $XDG_RUNTIME_DIR when it is absolute, else /tmp/<app>-<euid>, checked as above.
core::Result<OpenDir> open_runtime_dir(const UserContext& user, std::string_view app);

}  // namespace platform
