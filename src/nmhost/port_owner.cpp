#include "nmhost/port_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace nmhost {
namespace {

// The kernel's TCP state number of a listening socket (TCP_LISTEN).
constexpr unsigned TCP_STATE_LISTEN = 10;
// Replies of one dump are read in rounds of one buffer; the cap only bounds a
// kernel that never says it is done.
constexpr int MAX_DIAG_ROUNDS = 4096;

size_t address_bytes(int family) { return family == AF_INET ? 4 : 16; }

// One dump of the listening TCP sockets of `family` through NETLINK_SOCK_DIAG.
bool diag_dump(int fd, int family, uint32_t seq, std::vector<Listener>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_STATE_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return false;

  alignas(nlmsghdr) char buffer[32768];
  for (int round = 0; round < MAX_DIAG_ROUNDS; ++round) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != family) continue;
      Listener l;
      l.family = family;
      std::memcpy(l.addr.data(), m->id.idiag_src, address_bytes(family));
      l.port = ntohs(m->id.idiag_sport);
      l.uid = m->idiag_uid;
      out.push_back(l);
    }
  }
  return false;
}

// The first `n` fields of a line separated by spaces.
std::vector<std::string_view> fields(std::string_view line, size_t n) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < n) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    const size_t end = std::min(line.find(' ', i), line.size());
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view text, int base, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as 32-bit words printed in host byte order,
// then the port, all hexadecimal.
bool parse_proc_address(std::string_view text, int family, Listener& l) {
  const size_t colon = text.find(':');
  const size_t words = address_bytes(family) / 4;
  if (colon != words * 8 || !parse_number(text.substr(colon + 1), 16, l.port)) return false;
  for (size_t w = 0; w < words; ++w) {
    uint32_t word = 0;
    if (!parse_number(text.substr(w * 8, 8), 16, word)) return false;
    std::memcpy(l.addr.data() + w * 4, &word, 4);
  }
  return true;
}

// The listening sockets of one /proc/net table: "sl local_address rem_address
// st tx_queue:rx_queue tr:tm->when retrnsmt uid ...", st 0A for listening.
bool proc_table(const char* path, int family, std::vector<Listener>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    const auto f = fields(line, 8);
    if (f.size() < 8 || f[3] != "0A") continue;
    Listener l;
    l.family = family;
    if (!parse_proc_address(f[1], family, l) || !parse_number(f[7], 10, l.uid)) continue;
    out.push_back(l);
  }
  return !in.bad();
}

bool reaches_loopback(const Listener& l) {
  static constexpr std::array<uint8_t, 16> ANY{};
  static constexpr std::array<uint8_t, 16> LOOPBACK4{127, 0, 0, 1};
  static constexpr std::array<uint8_t, 16> MAPPED_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (l.family == AF_INET) return l.addr == ANY || l.addr == LOOPBACK4;
  if (l.family == AF_INET6) return l.addr == ANY || l.addr == MAPPED_LOOPBACK;
  return false;
}

}  // namespace

std::optional<std::vector<Listener>> listening_sockets_from_diag() {
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  std::vector<Listener> out;
  if (!diag_dump(fd.get(), AF_INET, 1, out) || !diag_dump(fd.get(), AF_INET6, 2, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<Listener>> listening_sockets_from_proc() {
  std::vector<Listener> out;
  if (!proc_table("/proc/net/tcp", AF_INET, out)) return std::nullopt;
  // Absent on a kernel without IPv6, which then has no such sockets.
  proc_table("/proc/net/tcp6", AF_INET6, out);
  return out;
}

std::optional<std::vector<Listener>> listening_sockets() {
  // /proc/net/tcp lists every connection, those in TIME_WAIT included: on a
  // busy machine, reading it costs milliseconds per request.
  if (auto diag = listening_sockets_from_diag()) return diag;
  return listening_sockets_from_proc();
}

bool loopback_port_owned_by(const std::vector<Listener>& listeners, uint16_t port, uint32_t uid) {
  bool found = false;
  for (const auto& l : listeners) {
    if (l.port != port || !reaches_loopback(l)) continue;
    if (l.uid != uid) return false;
    found = true;
  }
  return found;
}

bool port_owned_by_user(uint16_t port) {
  const auto listeners = listening_sockets();
  return listeners && loopback_port_owned_by(*listeners, port, ::geteuid());
}

}  // namespace nmhost
