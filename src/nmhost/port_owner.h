#pragma once
// Who listens on a loopback port. The host asks before it sends the token: a
// stale agent.json must not hand the token (and the user's mail) to another
// user's process that took the port.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace nmhost {

// One listening TCP socket: its bound address in network byte order (4 bytes
// used for IPv4), its port and the user id that owns it.
struct Listener {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  uint32_t uid = 0;
  bool operator==(const Listener&) const = default;
};

// The machine's listening TCP sockets, IPv4 and IPv6. Asks the kernel's socket
// diagnostics, which walk only the table of listening sockets; reads
// /proc/net/tcp and tcp6 when those diagnostics are unavailable. None when
// neither source can be read.
std::optional<std::vector<Listener>> listening_sockets();

// The two sources, apart, so that tests can compare them.
std::optional<std::vector<Listener>> listening_sockets_from_diag();
std::optional<std::vector<Listener>> listening_sockets_from_proc();

// Whether a connection to 127.0.0.1:`port` can reach a listener of `listeners`
// (bound to 127.0.0.1, to a wildcard address, or to ::ffff:127.0.0.1) and
// every listener that it can reach belongs to `uid`.
bool loopback_port_owned_by(const std::vector<Listener>& listeners, uint16_t port, uint32_t uid);

// loopback_port_owned_by for this process's effective user; false when the
// listening sockets cannot be read.
bool port_owned_by_user(uint16_t port);

}  // namespace nmhost
