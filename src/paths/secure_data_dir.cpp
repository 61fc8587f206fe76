#include "paths/secure_data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/os_text.h"
#include "paths/discovery.h"
#include "platform/unique_fd.h"

namespace paths {

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

enum class FileUse {
  Secret,  // nobody else may read it either: made 0600
  Public,  // others may read it, never write it
  Policy,  // as Public; when not trusted it is set aside instead of refusing the start
};

struct Folder {
  UniqueFd fd;
  fs::path path;
  // Group or others had some right on it when it was found, so entries in it
  // may have been made, replaced or written by them.
  bool was_open = false;
};

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

core::Error refuse(std::string message) { return core::Error(core::ErrorKind::Permission, std::move(message)); }

// A trailing slash would make the no-follow calls resolve a link to a folder.
std::string without_trailing_slash(const fs::path& dir) {
  std::string name = dir.native();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name.empty() ? "." : name;
}

core::Result<Folder> secure_folder(int parent_fd, const std::string& name, const fs::path& shown,
                                   const std::string& what, SecuredDataDir& out) {
  const std::string named = what + " " + core::display_path(shown);
  struct stat st{};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return core::system_error(errno).context("examine " + named);
  if (S_ISLNK(st.st_mode)) return refuse(named + " is a symbolic link; the agent uses only a real folder of its own");
  if (!S_ISDIR(st.st_mode)) return refuse(named + " is not a folder");
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return core::system_error(errno).context("open " + named);
  if (::fstat(fd.get(), &st) != 0) return core::system_error(errno).context("examine " + named);
  if (st.st_uid != ::geteuid()) {
    return refuse(named + " belongs to another user (uid " + std::to_string(st.st_uid) +
                  "); the agent keeps its data only in a folder of its own user");
  }
  const mode_t mode = st.st_mode & 07777;
  const bool was_open = (mode & 077) != 0;
  if (was_open) {
    const mode_t tight = mode & 0700;
    if (::fchmod(fd.get(), tight) != 0)
      return refuse("cannot make " + named + " private (mode " + octal(mode) + "): " + core::os_error_text(errno));
    out.warnings.push_back(named + " was open to other users (mode " + octal(mode) + "); made private (" +
                           octal(tight) + ")");
  }
  return Folder{std::move(fd), shown, was_open};
}

// Why another user may have made or written the entry; none when it is trusted
// or, for policy.json, when it is ours but not a regular file (its reader
// refuses that with its own message).
std::optional<std::string> distrust(const struct stat& st, const Folder& folder, FileUse use) {
  const mode_t mode = st.st_mode & 07777;
  // An administrator's policy: root could have written anything anyway. Only
  // a folder that nobody else could enter rules out a root file moved in by
  // another user, and the agent could not take others' rights on it.
  const bool root_policy = use == FileUse::Policy && st.st_uid == 0 && !folder.was_open && (mode & 022) == 0;
  if (st.st_uid != ::geteuid() && !root_policy)
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (!S_ISREG(st.st_mode)) {
    if (use == FileUse::Policy) return std::nullopt;
    return std::string("is not a regular file");
  }
  if ((mode & 022) != 0 && folder.was_open)
    return "could have been written by another user (mode " + octal(mode) + " in a folder open to others)";
  return std::nullopt;
}

core::Result<void> tighten(const Folder& folder, const std::string& name, const struct stat& st, FileUse use,
                           SecuredDataDir& out) {
  if (!S_ISREG(st.st_mode)) return core::ok();
  const bool secret = use == FileUse::Secret;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & (secret ? 077 : 022)) == 0) return core::ok();
  const mode_t tight = secret ? (mode & 0600) : (mode & 0755);
  const std::string named = core::display_path(folder.path / name);
  // The entry was just found to be a regular file and the folder is private
  // now, so nobody can swap a link in before this call follows it.
  if (::fchmodat(folder.fd.get(), name.c_str(), tight, 0) != 0)
    return refuse("cannot tighten " + named + " (mode " + octal(mode) + "): " + core::os_error_text(errno));
  const std::string change = secret ? " was open to other users (mode " : " was writable by other users (mode ";
  const std::string done = secret ? "); made private (" : "); made read-only for them (";
  out.warnings.push_back(named + change + octal(mode) + done + octal(tight) + ")");
  return core::ok();
}

void set_policy_aside(const Folder& folder, const std::string& why, SecuredDataDir& out) {
  const std::string named = core::display_path(folder.path / std::string(POLICY_FILE));
  std::string warning = named + " " + why + " and is not trusted; ";
  const std::string aside(POLICY_SET_ASIDE);
  if (::renameat(folder.fd.get(), std::string(POLICY_FILE).c_str(), folder.fd.get(), aside.c_str()) == 0)
    warning += "set aside as " + aside;
  else
    warning += "ignored (it cannot be set aside as " + aside + ": " + core::os_error_text(errno) + ")";
  out.warnings.push_back(warning + "; the default policy applies");
  out.policy_set_aside = true;
}

core::Result<void> check_file(const Folder& folder, const std::string& name, FileUse use, SecuredDataDir& out) {
  struct stat st{};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return core::ok();
    return core::system_error(errno).context("examine " + core::display_path(folder.path / name));
  }
  if (auto why = distrust(st, folder, use)) {
    if (use == FileUse::Policy) {
      set_policy_aside(folder, *why, out);
      return core::ok();
    }
    return refuse(core::display_path(folder.path / name) + " " + *why +
                  "; the agent does not trust it: check it, then move it away or make it yours and private");
  }
  return tighten(folder, name, st, use, out);
}

}  // namespace

core::Result<SecuredDataDir> secure_data_dir(const fs::path& dir) {
  SecuredDataDir out;
  const Folder data = HALVESTA_TRY(secure_folder(AT_FDCWD, without_trailing_slash(dir), dir, "the data folder", out));

  const std::string store(STORE_FILE);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    HALVESTA_TRY(check_file(data, store + suffix, FileUse::Secret, out));
  HALVESTA_TRY(check_file(data, std::string(NATIVE_HOST_TOKEN), FileUse::Secret, out));
  HALVESTA_TRY(check_file(data, std::string(POLICY_FILE), FileUse::Policy, out));

  const std::string tls_name(TLS_DIR);
  struct stat st{};
  if (::fstatat(data.fd.get(), tls_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return core::system_error(errno).context("examine " + core::display_path(dir / tls_name));
  }
  const Folder tls = HALVESTA_TRY(secure_folder(data.fd.get(), tls_name, dir / tls_name, "the TLS folder", out));
  const std::pair<std::string_view, FileUse> tls_files[] = {
      {LOCAL_CA_FILE, FileUse::Public},    {CA_KEY_FILE, FileUse::Secret},     {CA_META_FILE, FileUse::Public},
      {SERVER_CERT_FILE, FileUse::Public}, {SERVER_KEY_FILE, FileUse::Secret}, {SERVER_META_FILE, FileUse::Public},
  };
  for (const auto& [name, use] : tls_files) HALVESTA_TRY(check_file(tls, std::string(name), use, out));
  return out;
}

}  // namespace paths
