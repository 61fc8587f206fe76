#include "core/files.h"

#include "core/os_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

namespace core {

namespace {
Error too_large(uint64_t max_bytes) {
  return Error(ErrorKind::TooLarge, "larger than " + std::to_string(max_bytes) + " bytes");
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error not_regular() { return Error(ErrorKind::InvalidInput, "not a regular file"); }

// Opens without waiting on a FIFO and without following a final symbolic link.
// A link (ELOOP) or a FIFO without reader (ENXIO) is "not a regular file", as is
// anything that opened but is not one.
Result<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode, bool follow_link) {
  flags |= O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  Fd fd{::open(path.c_str(), flags, mode)};
  if (fd.fd < 0) {
    const int err = errno;
    struct stat st{};
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return not_regular();
    return system_error(err);
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);  // as a plain open for writing says
  if (!S_ISREG(st.st_mode)) return not_regular();
  const int out = fd.fd;
  fd.fd = -1;
  return out;
}
// Writes all of `data`, retrying interrupted and short writes; gives errno or 0.
int write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Reads what is left of an open file, one byte past `max_bytes` at most.
Result<std::string> read_open_file(int fd, uint64_t max_bytes) {
  // The buffer never grows past one byte more than the limit: that byte is how
  // a stream tells that it is too long.
  const size_t cap = max_bytes >= std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                                      : static_cast<size_t>(max_bytes) + 1;
  // Reading straight into a buffer of the file's size avoids regrowing it for
  // large files such as models; the loop still copes with files that change size.
  struct stat st{};
  size_t want = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);
    want = static_cast<size_t>(st.st_size) + 1;
  }
  std::string out;
  out.resize(std::min(want, cap));
  size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(out.size() <= cap / 2 ? out.size() * 2 : cap);
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
    if (size > max_bytes) return too_large(max_bytes);
  }
  out.resize(size);
  return out;
}
}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return system_error(errno);
  return read_open_file(file.fd, max_bytes);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes, bool follow_link) {
  auto opened = HALVESTA_TRY(open_regular(path, O_RDONLY, 0, follow_link));
  const Fd file{opened};
  return read_open_file(file.fd, max_bytes);
}

Result<void> sync_folder(const std::filesystem::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return system_error(errno).context("open " + dir.string());
  if (::fsync(d.fd) != 0) return system_error(errno).context("flush " + dir.string());
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, AtomicWrite how) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // Unlinking never follows a link, so a stale temporary goes whatever it is.
  if (how.fresh_temporary && ::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return system_error(errno).context("remove " + tmp.string());
  auto opened = HALVESTA_TRY(open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600, false), "create " + tmp.string());
  const int fd = opened;
  if (int err = write_all(fd, data); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return system_error(err).context("write " + tmp.string());
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return system_error(err).context("write " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return system_error(err).context("rename " + tmp.string());
  }
  return {};
}

Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view data,
                                 std::optional<std::filesystem::perms> mode) {
  auto bits = mode ? static_cast<mode_t>(*mode) : static_cast<mode_t>(0666);
  // Truncation waits until the rights are narrowed, so old content is never exposed
  // under new rights and new content never under old ones.
  auto opened = HALVESTA_TRY(open_regular(path, O_WRONLY | O_CREAT, bits, false));
  const int fd = opened;
  int err = 0;
  if (mode && ::fchmod(fd, bits) != 0) err = errno;
  if (err == 0 && ::ftruncate(fd, 0) != 0) err = errno;
  if (err == 0) err = write_all(fd, data);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return system_error(err);
  return {};
}

Result<void> create_dirs(const std::filesystem::path& dir, std::optional<std::filesystem::perms> mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return system_error(ec.value());
  if (mode && ::chmod(dir.c_str(), static_cast<mode_t>(*mode)) != 0) return system_error(errno);
  return {};
}

}  // namespace core
