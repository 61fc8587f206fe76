#pragma once
// The per-user base folders of the XDG Base Directory rules.
//
// Everything is read through a UserContext, so tests can give their own
// environment and passwd entry instead of the process's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace platform {

struct UserContext {
  // One environment variable; nullopt when it is not set (set but empty is "").
  std::function<std::optional<std::string>(const char* name)> env;
  // The home folder of the user's passwd entry; nullopt when there is none.
  std::function<std::optional<std::string>()> passwd_home;
};

// The running process: getenv and the passwd entry of the effective user.
const UserContext& current_user();

// HOME when set and not empty, else the passwd entry's home folder when it is
// not empty; nullopt with neither.
std::optional<std::filesystem::path> home_dir(const UserContext& user);

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share. With no
// home folder either: the error "no per-user data directory on this system".
core::Result<std::filesystem::path> data_home(const UserContext& user);

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; the error
// "no home directory" without a home folder.
core::Result<std::filesystem::path> config_home(const UserContext& user);

// $XDG_RUNTIME_DIR when it is set to an absolute path; relative values are
// ignored, as the XDG rules ask.
std::optional<std::filesystem::path> runtime_dir(const UserContext& user);

}  // namespace platform
