/*
 * Resolves the per-user XDG folders through a UserContext, whose two callbacks supply environment
 * variables and the passwd home folder. current_user wires them to getenv and to the passwd entry
 * of the effective uid; tests pass their own. home_dir prefers a non-empty HOME. data_home,
 * config_home and runtime_dir each take an absolute XDG variable first, and the first two fall
 * back to folders under the home.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> process_passwd_home() {
  // sysconf returns -1 when it suggests no size, and 4096 bytes are used then.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (int tries = 0; tries < 8; ++tries) {
    struct passwd pw{};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer is too small for the entry, so it is doubled and the lookup retried;
    // starting from 4096 bytes, the eighth and last try uses 524288.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // No entry for the uid (rc 0 with found null), any other lookup error, or a null home field
    // all give nullopt.
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// An absolute path from the variable, else nothing.
std::optional<std::filesystem::path> absolute_var(const UserContext& user, const char* name) {
  auto v = user.env(name);
  // Set but empty counts as unset, and a value counts only when it starts with '/'.
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

const UserContext& current_user() {
  // A function-local static, built once on the first call and shared by every later caller.
  static const UserContext user{process_env, process_passwd_home};
  return user;
}

std::optional<std::filesystem::path> home_dir(const UserContext& user) {
  if (auto home = user.env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (auto home = user.passwd_home(); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

core::Result<std::filesystem::path> data_home(const UserContext& user) {
  if (auto dir = absolute_var(user, "XDG_DATA_HOME")) return *dir;
  if (auto home = home_dir(user)) return *home / ".local" / "share";
  return core::Error(core::ErrorKind::NotFound, "no per-user data directory on this system");
}

core::Result<std::filesystem::path> config_home(const UserContext& user) {
  if (auto dir = absolute_var(user, "XDG_CONFIG_HOME")) return *dir;
  if (auto home = home_dir(user)) return *home / ".config";
  return core::Error(core::ErrorKind::NotFound, "no home directory");
}

std::optional<std::filesystem::path> runtime_dir(const UserContext& user) {
  return absolute_var(user, "XDG_RUNTIME_DIR");
}

}  // namespace platform
