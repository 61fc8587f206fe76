// The loopback server on arbitrary client bytes: each input is sent on a fresh
// connection (HTTP/2 when it starts with the preface, HTTP/1.1 otherwise), the
// client half-closes, and the server's answer is read until it closes. The server
// must neither crash nor keep the connection once the client is done.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "api/transport/listener.h"

namespace {

uint16_t server_port() {
  static api::transport::Runtime runtime(2, 2);
  static uint16_t port = [] {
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
    limits.idle_timeout = std::chrono::milliseconds(2000);
    limits.stall_timeout = std::chrono::milliseconds(2000);
    auto l = api::transport::start_listener(runtime, std::nullopt, 0, router, limits);
    if (!l.ok()) std::abort();
    static auto keep = *l;
    return keep.addr.port;
  }();
  return port;
}

// A connection to the server. At a thousand connections a second the loopback
// fills with TIME_WAIT, and a new connection may now and then find no free
// local port or meet the remains of an old one with the same ports: such a
// connect is tried again, and only a server that stays unreachable is a fault.
// Closing with a reset leaves no TIME_WAIT on this side.
int connect_to(uint16_t port) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = connect_to(server_port());
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The server must close within its time-outs (2 s) after the client is done.
  char buf[16384];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, 5000);
    if (ready == 0) {
      std::fprintf(stderr, "the connection outlived every time-out\n");
      std::abort();
    }
    if (ready < 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
