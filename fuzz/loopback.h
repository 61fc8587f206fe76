#pragma once
// What the loopback server fuzzers share: the server (plain or HTTPS) with small
// limits and short time-outs, a connect that copes with a loopback full of
// TIME_WAIT, and the wait for the server to close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/transport/listener.h"

namespace fuzz_loopback {

// Starts a server on the loopback and gives its port: HTTPS with its local CA
// made in `tls_dir`, else plain. /echo answers the body's size, /none never
// answers (the server answers 500), anything else its method and target.
inline uint16_t start_server(const std::optional<std::filesystem::path>& tls_dir) {
  static api::transport::Runtime runtime(2, 2);
  auto router = std::make_shared<const api::http::Handler>(
      [](std::shared_ptr<const api::http::Request> req, api::http::Responder res) {
        if (req->path() == "/echo") {
          req->read_body([res](api::http::BodyResult body) {
            res.send({body.status == api::http::BodyStatus::Complete ? uint16_t{200} : uint16_t{413},
                      {{"x-size", std::to_string(body.data.size())}},
                      body.data.substr(0, 64)});
          });
        } else if (req->path() == "/none") {
          // No answer: the server answers 500 for it.
        } else {
          res.send({200, {{"content-type", "text/plain"}}, req->method + " " + req->target});
        }
      });
  api::transport::ServerLimits limits;
  limits.max_body_bytes = 4096;
  limits.max_header_bytes = 2048;
  limits.handshake_timeout = std::chrono::milliseconds(2000);
  limits.idle_timeout = std::chrono::milliseconds(2000);
  limits.stall_timeout = std::chrono::milliseconds(2000);
  auto l = api::transport::start_listener(runtime, tls_dir, 0, router, limits);
  if (!l.ok()) {
    std::fprintf(stderr, "the server did not start: %s\n", l.error().message().c_str());
    std::abort();
  }
  static std::vector<api::transport::ApiListener> keep;  // serving until exit
  keep.push_back(*l);
  return keep.back().addr.port;
}

// A connection to the server. At a thousand connections a second the loopback
// fills with TIME_WAIT, and a new connection may now and then find no free
// local port or meet the remains of an old one with the same ports: such a
// connect is tried again, and only a server that stays unreachable is a fault.
// Closing with a reset leaves no TIME_WAIT on this side.
inline int connect_to(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int error = errno;
    ::close(fd);
    const bool passing = error == EADDRNOTAVAIL || error == ECONNREFUSED || error == ECONNRESET ||
                         error == ETIMEDOUT || error == EINTR;
    if (!passing || attempt == 50) {
      std::fprintf(stderr, "connect to the server failed: %s\n", std::strerror(error));
      std::abort();
    }
    ::usleep(20'000);
  }
}

// Waits for the server to close after the client is done; `read` gives what it
// read, 0 at the end, below 0 on an error. The server must close within its
// time-outs (2 s here).
template <class Read>
void expect_close(int fd, Read read) {
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 5000);
    if (ready == 0) {
      std::fprintf(stderr, "the connection outlived every time-out\n");
      std::abort();
    }
    if (ready < 0 || read() <= 0) return;
  }
}

}  // namespace fuzz_loopback
