// The loopback server on arbitrary client bytes: each input is sent on a fresh
// connection (HTTP/2 when it starts with the preface, HTTP/1.1 otherwise), the
// client half-closes, and the server's answer is read until it closes. The server
// must neither crash nor keep the connection once the client is done.
#include "loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = fuzz_loopback::start_server(std::nullopt);
  int fd = fuzz_loopback::connect_to(port);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  fuzz_loopback::expect_close(fd, [&] { return ::read(fd, buf, sizeof buf); });
  ::close(fd);
  return 0;
}
