#include "platform/local_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/os_text.h"

namespace platform {

namespace {

constexpr int BACKLOG = 16;

core::Error fail(int err, const std::string& what) { return core::system_error(err).context(what); }

// The socket's address. sun_path holds 107 bytes and a NUL; a longer path is
// reached through the open folder instead of being cut.
core::Result<sockaddr_un> address_of(const OpenDir& dir, const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir.path / name).native();
  if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dir.fd.get()) + "/" + name;
  if (path.size() >= sizeof addr.sun_path) {
    return core::Error(core::ErrorKind::TooLarge, "socket name too long: " + name);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

core::Result<SignalListener> SignalListener::create(const OpenDir& dir, const std::string& name) {
  auto addr = HALVESTA_TRY(address_of(dir, name));
  std::string shown = core::display_path(dir.path / name);

  SignalListener l;
  l.name_ = name;
  l.dir_fd_ = UniqueFd(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!l.dir_fd_.valid()) return fail(errno, "open " + core::display_path(dir.path));
  l.stop_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l.stop_fd_.valid()) return fail(errno, "eventfd");
  // CLOEXEC: a child that inherited the socket would keep a dead agent "alive".
  l.listen_fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.listen_fd_.valid()) return fail(errno, "socket");

  if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno, "remove " + shown);
  // The umask is the only way to give a socket file its mode at creation.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(l.listen_fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old_mask);
  if (rc != 0) return fail(err, "bind " + shown);
  if (::listen(l.listen_fd_.get(), BACKLOG) != 0) return fail(errno, "listen " + shown);

  struct stat st{};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    l.inode_ = st.st_ino;
    l.device_ = st.st_dev;
  }
  return l;
}

SignalListener& SignalListener::operator=(SignalListener&& other) noexcept {
  if (this != &other) {
    remove_file();
    listen_fd_ = std::move(other.listen_fd_);
    stop_fd_ = std::move(other.stop_fd_);
    dir_fd_ = std::move(other.dir_fd_);
    name_ = std::move(other.name_);
    inode_ = std::exchange(other.inode_, 0);
    device_ = std::exchange(other.device_, 0);
  }
  return *this;
}

void SignalListener::remove_file() {
  if (!dir_fd_.valid() || inode_ == 0) return;
  struct stat st{};
  if (::fstatat(dir_fd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode_ &&
      st.st_dev == device_) {
    ::unlinkat(dir_fd_.get(), name_.c_str(), 0);
  }
}

void SignalListener::stop() {
  uint64_t one = 1;
  // A full counter still wakes the waiter, so the result does not matter.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
}

core::Result<bool> SignalListener::take_pending() {
  bool signalled = false;
  const uid_t self = ::geteuid();
  for (;;) {
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN) return signalled;
      return fail(err, "accept");
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Another user's connection is closed unread and counts for nothing.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == self) signalled = true;
  }
}

core::Result<bool> SignalListener::wait(std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  for (;;) {
    int timeout_ms = -1;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout_ms = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "poll");
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return fail(EIO, "poll");
    if (fds[0].revents & POLLIN) {
      auto got = take_pending();
      if (!got || *got) return got;
    }
    if (limit && Clock::now() >= deadline) return false;
  }
}

core::Result<SignalAttempt> send_signal(const OpenDir& dir, const std::string& name) {
  auto addr = HALVESTA_TRY(address_of(dir, name));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(errno, "socket");
  std::string shown = core::display_path(dir.path / name);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    // No file yet, a stale file of a killed listener, or a full backlog (an
    // interrupted connect is simply tried again).
    if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR) return SignalAttempt::NotYet;
    return fail(err, "connect " + shown);
  }
  // The connection itself is the signal: the listener may already have taken
  // it and closed it unread, which the send then sees as EPIPE or ECONNRESET.
  const char byte = 1;
  if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
    int err = errno;
    if (err != EPIPE && err != ECONNRESET) return fail(err, "send " + shown);
  }
  return SignalAttempt::Delivered;
}

}  // namespace platform
