/*
 * Tests the port-ownership check in two ways. First, loopback_port_owned_by is given hand-built
 * Listener lists. Then both live sources and port_owned_by_user are checked against real sockets
 * opened by the test. The last test needs root: it forks a child that drops to another user and
 * listens, and that user's port must be refused.
 */
#include "nmhost/port_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/unique_fd.h"

namespace {

using nmhost::Listener;
using nmhost::loopback_port_owned_by;

constexpr uint32_t ME = 1000;
constexpr uint32_t OTHER = 1001;
constexpr uint16_t PORT = 8080;

// Only the first 4 address bytes are set and the other 12 stay zero, matching how Listener holds
// IPv4.
Listener v4(std::array<uint8_t, 4> a, uint16_t port, uint32_t uid) {
  Listener l{AF_INET, {}, port, uid};
  std::copy(a.begin(), a.end(), l.addr.begin());
  return l;
}

Listener v6(std::array<uint8_t, 16> a, uint16_t port, uint32_t uid) { return Listener{AF_INET6, a, port, uid}; }

constexpr std::array<uint8_t, 16> V6_ANY{};
constexpr std::array<uint8_t, 16> V6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 16> V6_MAPPED_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

TEST(PortOwner, EveryListenerThatLoopbackReachesMustBeOurs) {
  const struct {
    const char* what;
    std::vector<Listener> listeners;
    bool owned;
  } cases[] = {
      {"nobody listens", {}, false},
      {"ours on 127.0.0.1", {v4({127, 0, 0, 1}, PORT, ME)}, true},
      {"ours on 0.0.0.0", {v4({0, 0, 0, 0}, PORT, ME)}, true},
      {"ours on [::]", {v6(V6_ANY, PORT, ME)}, true},
      {"ours, but on another port", {v4({127, 0, 0, 1}, PORT + 1, ME)}, false},
      {"another user's on 127.0.0.1", {v4({127, 0, 0, 1}, PORT, OTHER)}, false},
      {"another user's on 0.0.0.0 beside ours", {v4({127, 0, 0, 1}, PORT, ME), v4({0, 0, 0, 0}, PORT, OTHER)}, false},
      {"another user's on [::] beside ours", {v4({127, 0, 0, 1}, PORT, ME), v6(V6_ANY, PORT, OTHER)}, false},
      {"another user's on ::ffff:127.0.0.1", {v6(V6_MAPPED_LOOPBACK, PORT, OTHER)}, false},
      // Addresses that a connection to 127.0.0.1 never reaches do not count.
      {"another user's on 127.0.0.2 and ::1", {v4({127, 0, 0, 2}, PORT, OTHER), v6(V6_LOOPBACK, PORT, OTHER),
                                                v4({127, 0, 0, 1}, PORT, ME)}, true},
      {"only another user's on 127.0.0.2", {v4({127, 0, 0, 2}, PORT, OTHER)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_port_owned_by(c.listeners, PORT, ME), c.owned) << c.what;
}

// A listening socket on the loopback or wildcard address of `family`; its port.
uint16_t listen_on(platform::UniqueFd& fd, int family, bool do_listen = true) {
  fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  if (do_listen && ::listen(fd.get(), 4) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The address is ignored: a match on family, port and user is enough.
bool lists(const std::vector<Listener>& listeners, int family, uint16_t port, uint32_t uid) {
  return std::any_of(listeners.begin(), listeners.end(),
                     [&](const Listener& l) { return l.family == family && l.port == port && l.uid == uid; });
}

TEST(PortOwner, BothSourcesSeeOurListeners) {
  platform::UniqueFd fd4, fd6, bound;
  const uint16_t port4 = listen_on(fd4, AF_INET);
  ASSERT_NE(port4, 0) << std::strerror(errno);
  // No ASSERT here: without IPv6 the port is 0 and the IPv6 checks below are skipped.
  const uint16_t port6 = listen_on(fd6, AF_INET6);  // 0 on a machine without IPv6
  const uint16_t not_listening = listen_on(bound, AF_INET, false);
  ASSERT_NE(not_listening, 0);

  const auto diag = nmhost::listening_sockets_from_diag();
  const auto proc = nmhost::listening_sockets_from_proc();
  // A source that cannot be read is skipped, but at least one of them must work.
  ASSERT_TRUE(diag || proc) << "neither the socket diagnostics nor /proc/net/tcp can be read";
  for (const auto& [source, listeners] : {std::pair{"diag", diag}, std::pair{"proc", proc}}) {
    if (!listeners) continue;
    EXPECT_TRUE(lists(*listeners, AF_INET, port4, ::geteuid())) << source;
    if (port6 != 0) {
      EXPECT_TRUE(lists(*listeners, AF_INET6, port6, ::geteuid())) << source;
    }
    EXPECT_FALSE(lists(*listeners, AF_INET, not_listening, ::geteuid())) << source;
  }
  EXPECT_TRUE(nmhost::port_owned_by_user(port4));
  if (port6 != 0) {
    EXPECT_TRUE(nmhost::port_owned_by_user(port6));
  }
  // A socket that is bound but not listening is in no table, so nobody owns its port.
  EXPECT_FALSE(nmhost::port_owned_by_user(not_listening));
}

// The case the check is for: another user's process holds the port.
TEST(PortOwner, AnotherUsersListenerIsRefused) {
  // The child must change to another user, which only root can do.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // 65534 is used as the uid and gid of the unprivileged user the child becomes.
  constexpr uid_t NOBODY = 65534;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    platform::UniqueFd fd;
    uint16_t port = 0;
    // setgid comes first because, once setuid gives up root, setgid would fail. When either call
    // or listen fails, the child sends port 0.
    if (::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0) port = listen_on(fd, AF_INET);
    // The child then blocks in pause, keeping its socket open until the parent kills it.
    if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  uint16_t port = 0;
  const bool got = ::read(pipe_fds[0], &port, sizeof port) == sizeof port;
  ::close(pipe_fds[0]);
  // The port is checked only when the child really listened; the ASSERT at the end reports
  // otherwise.
  if (got && port != 0) {
    EXPECT_FALSE(nmhost::port_owned_by_user(port));
    for (const auto& listeners : {nmhost::listening_sockets_from_diag(), nmhost::listening_sockets_from_proc()}) {
      if (listeners) {
        EXPECT_TRUE(lists(*listeners, AF_INET, port, NOBODY));
      }
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Placed after kill and waitpid so that the child is cleaned up even when this fails.
  ASSERT_TRUE(got && port != 0) << "the child could not listen as user " << NOBODY;
}

}  // namespace
