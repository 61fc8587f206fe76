#pragma once
// A listener with a counting router, and a raw client connection (plain or TLS)
// for requests that no ordinary client sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/api/transport/tests/test_util.h"
#include "api/transport/listener.h"

namespace api::testing {

using transport::Runtime;
using transport::ServerHandle;

// Answers that a handler keeps back.
struct HeldAnswers {
  std::mutex mu;
  std::vector<http::Responder> answers;
  // An answer holds its session, and the session the router: dropping them
  // ends that cycle (the clients get 500).
  void drop() {
    std::lock_guard lock(mu);
    answers.clear();
  }
};

// /count counts its requests; /echo reads the body and answers its size (413 when
// too large); /hold reads the body and keeps its answer in `held`; every other
// path answers 200 "hello" without reading the body.
inline http::Handler counting_router(std::shared_ptr<std::atomic<int>> count,
                                     std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>()) {
  return [count, held](std::shared_ptr<const http::Request> req, http::Responder res) {
    auto path = req->path();
    if (path == "/hold") {
      req->read_body([held, res](http::BodyResult) {
        std::lock_guard lock(held->mu);
        held->answers.push_back(res);
      });
    } else if (path == "/count") {
      ++*count;
      res.send({200, {}, "counted"});
    } else if (path == "/echo") {
      req->read_body([res](http::BodyResult body) {
        uint16_t status = body.status == http::BodyStatus::Complete   ? 200
                          : body.status == http::BodyStatus::TooLarge ? 413
                                                                      : 400;
        res.send({status, {}, status == 200 ? "got " + std::to_string(body.data.size()) : body.error});
      });
    } else {
      res.send({200, {{"content-type", "text/plain"}}, "hello"});
    }
  };
}

class WireServer {
 public:
  WireServer(Runtime& runtime, std::optional<std::filesystem::path> tls, const transport::ServerLimits& limits = {}) {
    auto listener = transport::start_listener(
        runtime, tls, 0, std::make_shared<const http::Handler>(counting_router(count, held)), limits);
    if (!listener.ok()) {
      ADD_FAILURE() << listener.error().message();
      return;
    }
    port = listener->addr.port;
    handle = listener->handle;
  }
  ~WireServer() {
    held->drop();
    if (handle) {
      handle->graceful_stop(std::chrono::milliseconds(0));
      handle->wait_stopped(std::chrono::seconds(5));
    }
  }
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>();
  uint16_t port = 0;
  std::shared_ptr<ServerHandle> handle;
};

// One client connection; TLS without certificate checks when asked, offering
// only the given TLS 1.2 suite when one is named.
class Wire {
 public:
  Wire(uint16_t port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!tls) {
      ok_ = true;
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn - 1);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~Wire() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes with a TCP reset (RST) instead of a FIN.
  void abort() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  void send(std::string_view data) {
    if (ssl_) {
      SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    } else {
      (void)!::write(fd_, data.data(), data.size());
    }
  }

  // Everything until the server closes; `eof` tells a close from the 5 s wait running out.
  std::string read_all(bool* eof = nullptr) {
    std::string out;
    char buf[4096];
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // The read time-out is 5 s: an end well before it is the server's close.
      if (eof) *eof = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4500);
      return out;
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace api::testing
