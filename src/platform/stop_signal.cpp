#include "platform/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::stop_signal {
namespace {

// Plain atomics: the handler may run on any thread, at any point.
std::atomic<int> read_end{-1};
std::atomic<int> write_end{-1};
std::atomic<bool> armed{false};
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Only async-signal-safe calls, and errno as the interrupted code left it.
void on_signal(int signo) {
  const int saved_errno = errno;
  if (!armed.load()) {
    // Not armed yet: the default action, as if no handler had been installed.
    // The signal stays blocked until this handler returns, then ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    ::raise(signo);
  } else {
    int expected = 0;
    first_signal.compare_exchange_strong(expected, signo);
    const char byte = 1;
    // A full pipe already says "stop"; nothing is lost by a failed write.
    [[maybe_unused]] const ssize_t n = ::write(write_end.load(), &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

bool install() {
  if (read_end.load() >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end.store(fds[0]);
  write_end.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  // Both stop signals wait while the handler runs, so they never interleave.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // Interrupted system calls in other threads resume instead of failing.
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

bool arm() {
  if (read_end.load() < 0) return false;
  armed.store(true);
  return true;
}

int fd() { return read_end.load(); }

int received() { return first_signal.load(); }

int wait() {
  if (fd() < 0) return SIGTERM;
  pollfd p{fd(), POLLIN, 0};
  while (received() == 0) {
    // The descriptor is never drained, so a poll cannot miss the wake-up; the
    // check of received() alone is what ends the wait.
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
  }
  return received() != 0 ? received() : SIGTERM;
}

}  // namespace platform::stop_signal
