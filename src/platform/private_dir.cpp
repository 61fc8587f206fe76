/*
 * Opens or creates folders that only the effective user may use. open_checked does the work:
 * mkdirat with 0700, openat without following a link, then fstat on the open descriptor, so the
 * check and later use concern the same folder. open_runtime_dir takes the session runtime folder,
 * or a checked /tmp/<app>-<euid>, as base and opens <app> beneath it the same way.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/os_text.h"

namespace platform {

namespace {

core::Error fail(int err, const std::string& what, const std::filesystem::path& path) {
  return core::system_error(err).context(what + " " + core::display_path(path));
}

core::Result<OpenDir> open_checked(int parent_fd, const char* name, const std::filesystem::path& shown) {
  // An existing folder keeps its mode; only the check below refuses one that is too open.
  if (::mkdirat(parent_fd, name, 0700) != 0 && errno != EEXIST) return fail(errno, "create", shown);
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(errno, "open", shown);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno, "stat", shown);
  // The 077 mask keeps the group and other bits: 0750 & 077 is 050, so that folder is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return core::Error(core::ErrorKind::Permission,
                       core::display_path(shown) + " is not a private folder of this user");
  }
  return OpenDir{std::move(fd), shown};
}

}  // namespace

core::Result<OpenDir> open_private_dir(const OpenDir& parent, std::string_view name) {
  std::string n(name);
  return open_checked(parent.fd.get(), n.c_str(), parent.path / n);
}

core::Result<OpenDir> open_private_dir(const std::filesystem::path& path) {
  return open_checked(AT_FDCWD, path.c_str(), path);
}

core::Result<OpenDir> open_runtime_dir(const UserContext& user, std::string_view app) {
  OpenDir base;
  if (auto runtime = runtime_dir(user)) {
    // The session's own folder: trusted as the XDG rules say, links followed.
    UniqueFd fd(::open(runtime->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(errno, "open", *runtime);
    base = OpenDir{std::move(fd), *runtime};
  } else {
    // For example app "agent" and euid 1000 give /tmp/agent-1000.
    const std::string name = std::string(app) + "-" + std::to_string(::geteuid());
    base = HALVESTA_TRY(open_private_dir(std::filesystem::path("/tmp") / name));
  }
  return open_private_dir(base, app);
}

}  // namespace platform
