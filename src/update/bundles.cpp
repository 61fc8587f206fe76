/*
 * Implements the on-disk bundle layout: name validation, durable file and folder writes, and the
 * markers naming the current and previous versions. Marker writes go through
 * write_file_atomically, which replaces the file via core::write_file_atomic and then flushes the
 * parent folder with sync_dir. A marker's content is never trusted as is. read_marker accepts only
 * a small UTF-8 file whose trimmed text is a plain name, and installed_bundle also opens the named
 * folder against the keys. dir_sync_hook is the only state in this file that outlives a call;
 * sync_dir calls it after each successful flush.
 */
#include "update/bundles.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "core/files.h"
#include "core/os_text.h"
#include "core/text.h"
#include "infer/bundle.h"
#include "update/dir_sync_hook.h"
#include "update/logger.h"

namespace update {
namespace fs = std::filesystem;

// Stays null unless an observer is installed. It is read atomically, so it may be set from another
// thread.
std::atomic<DirSyncObserver> dir_sync_hook{nullptr};

namespace {

// A marker file is a version name; anything larger is not one.
inline constexpr uint64_t MAX_MARKER_BYTES = 4096;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The match ignores case. It covers con, prn, aux and nul, and com or lpt followed by one digit
// from 1 to 9, so "LPT1" and "com7" match while "com0" and "com10" do not.
bool is_device_name(std::string_view stem) {
  std::string s;
  for (char c : stem) s.push_back(lower(c));
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (auto p : plain)
    if (s == p) return true;
  return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9';
}

// Closes the descriptor on early returns. Setting fd to -1 takes over the close.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fs::path bundles_dir(const fs::path& root) { return root / "bundles"; }

// ".." is refused anywhere in the text, as in "a..b", not only as a whole name. The device check
// uses the text before the first dot, so "CON" and "con.1" are refused while "icon.1" is not. A
// leading '.' fails the first-character test, so folders named with the .staging- or .old- prefix
// are never plain names.
bool is_plain_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (!is_ascii_alnum(text.front())) return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  if (text.find("..") != std::string_view::npos) return false;
  if (text.back() == '.') return false;
  if (text == CURRENT_MARKER || text == PREVIOUS_MARKER) return false;
  return !is_device_name(text.substr(0, text.find('.')));
}

core::Result<void> write_all_and_flush(const fs::path& path, std::string_view bytes) {
  // O_TRUNC empties an existing file before the new bytes arrive. The file is created readable
  // only by its owner.
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (file.fd < 0) return core::system_error(errno).context("create " + path.string());
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::system_error(errno).context("write " + path.string());
    }
    // A write that accepts zero bytes would make this loop spin, so it is reported as an I/O error
    // instead.
    if (n == 0) return core::Error(core::ErrorKind::Io, "write zero").context("write " + path.string());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(file.fd) != 0) return core::system_error(errno).context("flush " + path.string());
  // The descriptor is detached from Fd so that close runs exactly once and its failure can be
  // returned.
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return core::system_error(errno).context("close " + path.string());
  return {};
}

core::Result<void> sync_dir(const fs::path& dir) {
  HALVESTA_TRY(core::sync_folder(dir));
  if (auto observer = dir_sync_hook.load()) observer(dir);
  return {};
}

core::Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  HALVESTA_TRY(core::write_file_atomic(path, bytes));
  // A bare file name has an empty parent path, so "." is flushed instead.
  return sync_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

std::optional<std::string> read_marker(const fs::path& root, std::string_view marker) {
  // A missing or unreadable file, or one above MAX_MARKER_BYTES, gives none. Trimming allows a
  // trailing newline, so a file holding "1.4.0\n" reads as "1.4.0".
  auto text = core::read_regular_file(bundles_dir(root) / marker, MAX_MARKER_BYTES);
  if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
  std::string name(core::text::trim_white_space(*text));
  if (!is_plain_name(name)) return std::nullopt;
  return name;
}

std::optional<fs::path> current_bundle_dir(const fs::path& root) {
  auto version = read_marker(root, CURRENT_MARKER);
  if (!version) return std::nullopt;
  fs::path dir = bundles_dir(root) / *version;
  std::error_code ec;
  // An error from is_directory counts as no folder.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

core::Result<void> set_current_bundle(const fs::path& root, const std::optional<std::string>& version) {
  const fs::path marker = bundles_dir(root) / CURRENT_MARKER;
  // A version that is not a plain name deletes the marker, the same as passing none.
  if (version && is_plain_name(*version)) return write_file_atomically(marker, *version);
  if (::unlink(marker.c_str()) != 0) {
    // Deleting a marker that is already gone succeeds without flushing the folder.
    if (errno == ENOENT) return {};
    return core::system_error(errno).context("delete " + marker.string());
  }
  // The removed name is flushed so the deletion is on disk.
  return sync_dir(bundles_dir(root));
}

std::optional<fs::path> installed_bundle(const fs::path& root, const infer::KeyList& keys) {
  // "current" is tried first. "previous" is tried only when "current" is missing, invalid or does
  // not open with keys. The first folder that opens is returned and the opened bundle itself is
  // dropped.
  for (auto marker : {CURRENT_MARKER, PREVIOUS_MARKER}) {
    auto version = read_marker(root, marker);
    if (!version) continue;
    const fs::path dir = bundles_dir(root) / *version;
    auto loaded = infer::open_bundle(dir, keys);
    if (loaded) return dir;
    logger()->warn("installed bundle {} not usable: {}", *version, loaded.error().message());
  }
  return std::nullopt;
}

}  // namespace update
