/*
 * Shared file-system helpers: folder creation one component at a time, symlink replacement through
 * a rename, a lexical containment test, and ScratchDir, which owns an mkdtemp folder and removes
 * it recursively when destroyed.
 */
#include "main/file_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/os_text.h"

namespace halvesta_agent {

namespace fs = std::filesystem;

core::Result<void> make_dirs(const fs::path& dir, mode_t mode) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing entry is accepted only when it is a folder; an existing file is reported as
    // ENOTDIR rather than EEXIST.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return core::system_error(err == EEXIST ? ENOTDIR : err);
  }
  return core::ok();
}

core::Result<void> replace_symlink(const fs::path& target, const fs::path& link) {
  // The process id in the temporary name keeps concurrent processes apart; a leftover from an
  // earlier process with the same id is unlinked first.
  const fs::path temp = link.parent_path() / ("." + link.filename().string() + ".tmp-" + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return core::system_error(errno);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return core::system_error(err);
  }
  return core::ok();
}

bool is_within(const fs::path& path, const fs::path& dir) {
  const fs::path rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  // For dir "/a", the path "/a/b/../c" gives rel "c" and true, while "/a" itself gives "." and
  // false.
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

core::Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp picks a name nobody holds and makes it 0700: another user cannot
  // have made it first or look inside.
  if (::mkdtemp(buf.data()) == nullptr) return core::system_error(errno).context("create " + pattern);
  return ScratchDir(fs::path(buf.data()));
}

ScratchDir::~ScratchDir() {
  // A moved-from ScratchDir has an empty path and removes nothing.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace halvesta_agent
