// The loopback HTTPS server on arbitrary client bytes. The first byte picks the
// way in: bit 0 sends the rest as raw bytes where the TLS handshake belongs;
// otherwise a real handshake offers h2 (bit 1) or http/1.1 and the rest goes as
// plaintext, after which the client ends with close_notify (bit 2) or a bare
// half-close. The server's answer is read until it closes, which it must do
// within its time-outs, and it must not crash on the way.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <csignal>

#include "loopback.h"

namespace {

uint16_t tls_port() {
  static const uint16_t port = [] {
    // OpenSSL writes with write(): a server that closed first must not end the fuzzer.
    std::signal(SIGPIPE, SIG_IGN);
    // OpenSSL's clean-up at exit then comes after the server's threads have
    // ended and given back their OpenSSL state.
    OPENSSL_init_ssl(0, nullptr);
    // The local CA is made in a folder of this process, removed at exit.
    static const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("halvesta-fuzz-tls-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return fuzz_loopback::start_server(dir);
  }();
  return port;
}

SSL_CTX* client_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) std::abort();
    // The fuzzer is the peer under its own control: it trusts the server as is.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

void send_raw(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t way = data[0];
  ++data;
  --size;
  int fd = fuzz_loopback::connect_to(tls_port());
  char buf[16384];
  if (way & 1) {
    send_raw(fd, data, size);
    ::shutdown(fd, SHUT_WR);
    fuzz_loopback::expect_close(fd, [&] { return ::read(fd, buf, sizeof buf); });
    ::close(fd);
    return 0;
  }
  // A server that stops reading makes a blocking write wait: bounded here, as
  // the server's own time-outs bound it there.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(client_context());
  SSL_set_fd(ssl, fd);
  static const unsigned char h2[] = "\x02h2", h1[] = "\x08http/1.1";
  if (way & 2) SSL_set_alpn_protos(ssl, h2, sizeof h2 - 1);
  else SSL_set_alpn_protos(ssl, h1, sizeof h1 - 1);
  if (SSL_connect(ssl) != 1) {
    std::fprintf(stderr, "the TLS handshake with the server failed\n");
    std::abort();
  }
  if (size > 0) SSL_write(ssl, data, static_cast<int>(size));
  if (way & 4) SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  fuzz_loopback::expect_close(fd, [&] { return SSL_read(ssl, buf, sizeof buf); });
  SSL_free(ssl);
  ERR_clear_error();
  ::close(fd);
  return 0;
}
