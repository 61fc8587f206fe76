#pragma once
// File-system steps the agent's commands share.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace halvesta_agent {

// Creates the folder and its missing parents with `mode`; an existing folder is fine.
core::Result<void> make_dirs(const std::filesystem::path& dir, mode_t mode);

// Makes `link` a symbolic link to `target`: made under a temporary name and
// renamed over whatever `link` was, so a reader never finds it missing.
core::Result<void> replace_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// True when `path` lies inside `dir`, compared component by component after
// lexical normalisation (`dir` itself does not count).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// A private folder made with mkdtemp under the system's temporary folder and
// removed with its content when this goes away.
class ScratchDir {
 public:
  static core::Result<ScratchDir> create(std::string_view prefix);
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace halvesta_agent
