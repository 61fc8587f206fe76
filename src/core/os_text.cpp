/*
 * Turns an errno value into display text, an ErrorKind and an Error, and makes paths printable;
 * system_error joins the first two.
 */
#include "core/os_text.h"

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace core {

std::string os_error_text(int err) {
  // strerror_r in its GNU form may return a static text instead of filling buf.
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (" + std::to_string(err) + ")";
}

ErrorKind os_error_kind(int err) {
  // Any number not listed here becomes Io, such as EISDIR when a directory is read.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::Permission;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    case EBUSY:
    case EAGAIN:
      return ErrorKind::Busy;
    case EFBIG:
    case ENAMETOOLONG:
      return ErrorKind::TooLarge;
    case EINVAL:
      return ErrorKind::InvalidInput;
    default:
      return ErrorKind::Io;
  }
}

Error system_error(int err) { return Error(os_error_kind(err), os_error_text(err)); }

// Works on the native bytes of the path, so a path that is not valid UTF-8 still yields text.
std::string display_path(const std::filesystem::path& path) { return text::sanitize_utf8(path.native()); }

}  // namespace core
