/*
 * Starts the router, built over the state fixture's agent state, on a listener asked for port 0,
 * and keeps the port it reports. Each client turns a reply into an Answer of status, lower-cased
 * headers and body. call() builds a curl command line, writes any body to a numbered file in the
 * fixture's directory, and passes curl's merged output to parse_answer. raw_exchange writes bytes
 * on a plain socket and returns whatever comes back. SetUp starts a server, start() first stops
 * any running one so a test can restart with other RouterOptions, and TearDown stops it.
 */
#pragma once
// The router over a fresh agent state, served by a real listener on 127.0.0.1,
// and clients that show an answer's status, headers and body: curl for
// HTTP/1.1 and HTTP/2 (prior knowledge), a raw socket for requests curl cannot
// send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/state/pairing.h"
#include "api/routes/routes.h"
#include "src/api/state/tests/state_fixture.h"
#include "src/api/transport/tests/test_util.h"
#include "api/transport/listener.h"
#include "core/text.h"

namespace api::routes::testing {

using namespace std::chrono_literals;
using state::testing::StateTest;

enum class Proto { H1, H2 };

inline const char* proto_name(Proto p) { return p == Proto::H1 ? "HTTP/1.1" : "HTTP/2"; }

// status stays -1 when the reply held no complete head, for example when curl printed only an
// error.
struct Answer {
  int status = 0;
  std::vector<http::Header> headers;  // names in lower case
  std::string body;

  // Compares exactly, so the caller must pass a lower-case name; when a header repeats, the first
  // one wins.
  std::optional<std::string> header(std::string_view lower_name) const {
    for (const auto& h : headers)
      if (h.name == lower_name) return h.value;
    return std::nullopt;
  }
};

// An HTTP/1.x answer as sent, after any interim 1xx answers.
inline Answer parse_answer(std::string_view out) {
  Answer a;
  // Each pass cuts one head off at its blank line, so a reply such as "100 Continue" followed by
  // "200 OK" is read as the 200.
  for (;;) {
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      // With no blank line left, the leftover text, such as a curl error message, goes into the
      // body.
      a.status = -1;
      a.body = out;
      return a;
    }
    std::string_view head = out.substr(0, end);
    out.remove_prefix(end + 4);
    const size_t space = head.find(' ');
    // The three characters after the first space are the code, so "HTTP/1.1 204 No Content" gives
    // 204; a head with no space gives -1.
    const int status = space == std::string_view::npos ? -1 : std::atoi(std::string(head.substr(space + 1, 3)).c_str());
    if (status >= 100 && status < 200) continue;
    a.status = status;
    // The first line is the status line and is skipped; each pass then drops everything up to and
    // past the next CRLF, and lines without a colon are ignored.
    size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos) {
      head.remove_prefix(line_start + 2);
      const size_t line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        a.headers.push_back({core::text::ascii_lower(line.substr(0, colon)),
                             std::string(core::text::trim_white_space(line.substr(colon + 1)))});
      }
      // line_end is an offset into the already shortened head, so it serves as the next start;
      // npos after the last line ends the loop.
      line_start = line_end;
    }
    // Everything after the final head is the body.
    a.body = out;
    return a;
  }
}

struct Call {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes one curl would send
  std::optional<std::string> body;
  Proto proto = Proto::H1;
};

// POSIX single quoting: each quote closes the string, adds an escaped quote and reopens it, so
// it's becomes 'it'\''s'.
inline std::string shell_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Sends raw bytes on a new connection and reads until the server closes (5 s
// at most). `rest` follows after `pause`; `half_close` then ends the sending side.
inline std::string raw_exchange(uint16_t port, std::string_view first, std::chrono::milliseconds pause = 0ms,
                                std::string_view rest = {}, bool half_close = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // If the socket or the connect fails, nothing is sent and the result is empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::write(fd, first.data(), first.size());
    std::this_thread::sleep_for(pause);
    if (!rest.empty()) (void)!::write(fd, rest.data(), rest.size());
    // Ending only the sending side lets the server see end of input while the reply can still be
    // read.
    if (half_close) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero means the server closed, and -1 means an error or a read that hit the receive
      // time-out; either one stops reading.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

class RoutesTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    start();
  }
  void TearDown() override { stop(); }

  void start(RouterOptions options = {}) {
    stop();
    // Port 0 lets the system choose the port, which is read back from the listener.
    auto listener = transport::start_listener(runtime_, std::nullopt, 0, build_router(state_, runtime_, options));
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    port_ = listener->addr.port;
    handle_ = listener->handle;
  }
  void stop() {
    if (!handle_) return;
    // A zero grace period, then up to 5 s for the server to finish stopping.
    handle_->graceful_stop(0ms);
    EXPECT_TRUE(handle_->wait_stopped(5s));
    handle_.reset();
  }

  std::string local_host() const { return "127.0.0.1:" + std::to_string(port_); }

  Answer call(const Call& c) {
    std::string cmd = "curl -sS -i --max-time 20 ";
    cmd += c.proto == Proto::H1 ? "--http1.1 " : "--http2-prior-knowledge ";
    cmd += "-X " + c.method + " ";
    for (const auto& h : c.headers) cmd += "-H " + shell_quote(h) + " ";
    if (c.body) {
      // The counter gives every body its own file, so later calls never overwrite earlier ones;
      // --data-binary sends the bytes unchanged.
      const auto file = dir_.path() / ("body" + std::to_string(++bodies_));
      std::ofstream(file, std::ios::binary) << *c.body;
      cmd += "--data-binary @" + shell_quote(file.string()) + " ";
    }
    // 2>&1 sends curl's own errors into the parsed text, where they show up as a body with status
    // -1.
    cmd += shell_quote("http://" + local_host() + c.path) + " 2>&1";
    return parse_answer(api::testing::run_command(cmd).out);
  }

  Answer get(const std::string& path, std::vector<std::string> headers = {}, Proto proto = Proto::H1) {
    return call({"GET", path, std::move(headers), std::nullopt, proto});
  }
  Answer post(const std::string& path, std::string body, std::vector<std::string> headers = {},
              Proto proto = Proto::H1) {
    return call({"POST", path, std::move(headers), std::move(body), proto});
  }

  // A paired client's bearer header.
  std::string bearer_for(const std::string& client_id, const std::string& client) {
    auto token = state::issue_client_token(st(), client_id, client);
    EXPECT_TRUE(token) << token.error().message();
    // If issuing fails, the test is marked failed but still gets a header with an empty token.
    return "Authorization: Bearer " + (token ? *token : std::string());
  }
  std::string native_host_bearer() { return bearer_for(state::NATIVE_HOST_CLIENT_ID, state::NATIVE_HOST_CLIENT); }

  transport::Runtime runtime_{2, 2, 4};
  uint16_t port_ = 0;
  std::shared_ptr<transport::ServerHandle> handle_;
  int bodies_ = 0;
};

}  // namespace api::routes::testing
