#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace core {

Error os_error(int err) {
  ErrorKind kind = ErrorKind::Io;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::NotFound;
  if (err == EACCES || err == EPERM || err == EROFS) kind = ErrorKind::Permission;
  return Error(kind, std::strerror(err));
}

namespace {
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
}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  // Reading straight into a buffer of the file's size avoids regrowing it for
  // large files such as models; the loop still copes with files that change size.
  struct stat st{};
  size_t want = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  out.resize(want);
  size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  out.resize(size);
  ::close(fd);
  return out;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno).context("create " + tmp.string());
  if (int err = write_all(fd, data); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(err).context("write " + tmp.string());
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error(err).context("write " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error(err).context("rename " + tmp.string());
  }
  return {};
}

Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view data,
                                 std::optional<std::filesystem::perms> mode) {
  auto bits = mode ? static_cast<mode_t>(*mode) : static_cast<mode_t>(0666);
  // Truncation waits until the rights are narrowed, so old content is never exposed
  // under new rights and new content never under old ones.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, bits);
  if (fd < 0) return os_error(errno);
  int err = 0;
  if (mode && ::fchmod(fd, bits) != 0) err = errno;
  if (err == 0 && ::ftruncate(fd, 0) != 0) err = errno;
  if (err == 0) err = write_all(fd, data);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return os_error(err);
  return {};
}

Result<void> create_dirs(const std::filesystem::path& dir, std::optional<std::filesystem::perms> mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  if (mode && ::chmod(dir.c_str(), static_cast<mode_t>(*mode)) != 0) return os_error(errno);
  return {};
}

}  // namespace core
