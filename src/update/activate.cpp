#include "update/activate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "core/files.h"
#include "core/os_text.h"
#include "core/text.h"
#include "update/bundles.h"
#include "update/logger.h"

namespace update {
namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

core::Result<void> move(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return core::system_error(errno).context("move " + from.string() + " to " + to.string());
  return {};
}

core::Result<void> remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return core::system_error(ec.value()).context("remove " + p.string());
  return {};
}

// Removes every folder of `dir` not named in `keep`; markers and temporaries
// are files and stay. Returns the first failure, after trying every entry.
std::optional<core::Error> prune(const fs::path& dir, const std::set<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::system_error(ec.value()).context("list " + dir.string());
  std::optional<core::Error> first;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec || it->is_symlink(type_ec)) continue;
    const std::string name = core::text::sanitize_utf8(it->path().filename().string());
    if (keep.contains(name)) continue;
    if (auto r = remove_tree(it->path()); !r && !first) first = std::move(r).error();
  }
  if (ec && !first) first = core::system_error(ec.value()).context("list " + dir.string());
  return first;
}

}  // namespace

BundleResult<ActivatedBundle> activate_bundle(const fs::path& root, const std::string& version, const fs::path& staged,
                                              const std::optional<std::string>& running) {
  const fs::path dir = bundles_dir(root);
  const fs::path target = dir / version;
  const std::optional<std::string> was_current = read_marker(root, CURRENT_MARKER);
  const fs::path old_copy = dir / (std::string(OLD_COPY_PREFIX) + version + "-" + std::to_string(::getpid()));

  // Every rename is followed by a flush of the folder, so after a power cut the
  // folder named by a marker is either whole or still where it was.
  if (path_exists(target)) {
    if (path_exists(old_copy)) {
      if (auto r = remove_tree(old_copy); !r) return BundleError::write(std::move(r).error());
    }
    // Swapping the two folders in one step means bundles/<version> is never
    // missing, even when it is the folder "current" names and the process dies
    // half-way; the displaced copy then moves on to its old-copy name.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      if (auto r = sync_dir(dir); !r) return BundleError::write(std::move(r).error());
      if (auto r = move(staged, old_copy); !r) {
        logger()->warn("old copy of {} not removed: {}", version, r.error().message());
      } else {
        (void)sync_dir(dir);
      }
    } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
      // A file system without the swap: move aside, then into place.
      if (auto r = move(target, old_copy); !r) return BundleError::write(std::move(r).error());
      if (auto r = sync_dir(dir); !r) return BundleError::write(std::move(r).error());
      if (auto r = move(staged, target); !r) {
        if (::rename(old_copy.c_str(), target.c_str()) == 0) (void)sync_dir(dir);
        return BundleError::write(std::move(r).error());
      }
      if (auto r = sync_dir(dir); !r) return BundleError::write(std::move(r).error());
    } else {
      return BundleError::write(core::system_error(errno).context("move " + staged.string() + " to " + target.string()));
    }
  } else {
    if (auto r = move(staged, target); !r) return BundleError::write(std::move(r).error());
    if (auto r = sync_dir(dir); !r) return BundleError::write(std::move(r).error());
  }

  if (auto r = write_file_atomically(dir / CURRENT_MARKER, version); !r)
    return BundleError::write(std::move(r).error());

  if (path_exists(old_copy)) {
    if (auto r = remove_tree(old_copy); !r)
      logger()->warn("old copy of {} not removed: {}", version, r.error().message());
  }

  if (was_current && *was_current != version) {
    if (auto r = write_file_atomically(dir / PREVIOUS_MARKER, *was_current); !r)
      logger()->warn("previous bundle not recorded: {}", r.error().message());
  }

  // Kept: the new version, whatever "previous" names now, the version that was
  // current (should recording it as previous have failed), and the running one.
  std::set<std::string> keep{version};
  if (auto prev = core::read_regular_file(dir / PREVIOUS_MARKER, 4096))
    keep.insert(std::string(core::text::trim_white_space(core::text::sanitize_utf8(*prev))));
  if (was_current) keep.insert(*was_current);
  if (running && !running->empty()) keep.insert(*running);
  if (auto err = prune(dir, keep)) logger()->warn("old bundles not pruned: {}", err->message());

  logger()->info("model bundle activated version={}", version);
  return ActivatedBundle{version, target};
}

}  // namespace update
