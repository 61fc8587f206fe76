#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "src/api/transport/tests/test_util.h"
#include "api/transport/connection.h"
#include "api/transport/listener.h"

namespace api::transport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run_command;
using testing::TempDir;
using namespace std::chrono_literals;

// 24 MiB, more than the loopback buffers, that show where each byte belongs: a
// slip in the server's writes shows.
const std::string& big_body() {
  static const std::string body = [] {
    std::string b;
    for (int i = 0; b.size() < 24 * 1024 * 1024; ++i) b += std::to_string(i) + ",";
    return b;
  }();
  return body;
}

// Answers by path: /info describes the request, /echo reads the body, /twice
// reads it twice, /big sends big_body(), /slow
// answers after the milliseconds of its query on the blocking pool, /drop never
// answers.
http::Handler test_router(Runtime& runtime) {
  return [&runtime](std::shared_ptr<const http::Request> req, http::Responder res) {
    auto path = req->path();
    if (path == "/info") {
      std::string text = req->method + " " + req->target + " authority=" + req->authority +
                         " proto=" + (req->protocol == http::Protocol::Http2 ? "2" : "1.1") +
                         " secure=" + (req->secure ? "yes" : "no") + " peer=" + req->peer.substr(0, 10);
      for (const auto& h : req->headers) text += "\n" + h.name + ": " + h.value;
      res.send({200, {{"Content-Type", "text/plain"}, {"X-Bad", "a\r\nInjected: yes"}}, text});
    } else if (path == "/echo") {
      req->read_body([res](http::BodyResult body) {
        switch (body.status) {
          case http::BodyStatus::Complete:
            res.send({200, {}, "got " + std::to_string(body.data.size())});
            break;
          case http::BodyStatus::TooLarge:
            res.send({413, {{"content-type", "text/plain; charset=utf-8"}},
                      "Failed to buffer the request body: length limit exceeded"});
            break;
          case http::BodyStatus::Failed:
            res.send({400, {}, "failed: " + body.error});
            break;
        }
      });
    } else if (path == "/twice") {
      req->read_body([req, res](http::BodyResult first) {
        req->read_body([res, size = first.data.size()](http::BodyResult second) {
          res.send({200, {}, "got " + std::to_string(size) + ", then " + (second.status == http::BodyStatus::Failed ? "failed" : "again")});
        });
      });
    } else if (path == "/big") {
      res.send({200, {}, big_body()});
    } else if (path == "/slow") {
      auto target = std::string(req->target);
      int ms = std::stoi(target.substr(target.find('?') + 1));
      runtime.post_blocking([res, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        res.send({200, {}, "done"});
      });
    } else if (path == "/drop") {
      // The responder goes away unanswered.
    } else {
      res.send({404, {}, {}});
    }
  };
}

// A raw TCP connection to the server, for clients that curl cannot play.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  void send(std::string_view data) { (void)!::write(fd_, data.data(), data.size()); }
  // Everything until the server closes (or 5 s pass).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A bare HTTP/2 client (prior knowledge) over a blocking socket, for what curl
// cannot do: resetting streams.
class H2Client {
 public:
  // `window`: the flow-control window the client gives the server, on each
  // stream and on the connection (0: the protocol's default).
  explicit H2Client(uint16_t port, int32_t window = 0) : raw_(port) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, [](nghttp2_session*, const uint8_t* data, size_t len, int,
                                                        void* user) -> ssize_t {
      static_cast<H2Client*>(user)->raw_.send({reinterpret_cast<const char*>(data), len});
      return static_cast<ssize_t>(len);
    });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            static_cast<H2Client*>(user)->status[frame->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t code,
                                                                   void* user) {
      static_cast<H2Client*>(user)->close_code[id] = code;
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
          static_cast<H2Client*>(user)->body[id].append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (window > 0) {
      const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(window)}};
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
    } else {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
  }
  ~H2Client() { nghttp2_session_del(session_); }

  int32_t get(const std::string& path) { return request("GET", path, nullptr); }
  // A POST whose body never comes: the stream stays open on the client's side.
  int32_t post_held(const std::string& path) {
    nghttp2_data_provider never{};
    never.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                             void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return request("POST", path, &never);
  }
  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // Sends what is queued and reads nothing.
  void send() { nghttp2_session_send(session_); }

  // Sends what is queued and reads answers for a while.
  void pump(std::chrono::milliseconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      nghttp2_session_send(session_);
      pollfd pfd{raw_.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) {
        char buf[16384];
        ssize_t n = ::read(raw_.fd(), buf, sizeof buf);
        if (n <= 0) return;
        nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
      }
    }
  }

  std::map<int32_t, int> status;
  std::map<int32_t, uint32_t> close_code;
  std::map<int32_t, std::string> body;

 private:
  int32_t request(std::string mv, const std::string& path, const nghttp2_data_provider* body_source) {
    std::string m = ":method", sc = ":scheme", scv = "http", a = ":authority", av = "127.0.0.1", p = ":path";
    std::string pv = path;
    auto nv = [](std::string& n, std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv nva[] = {nv(m, mv), nv(sc, scv), nv(a, av), nv(p, pv)};
    return nghttp2_submit_request(session_, nullptr, nva, 4, body_source, nullptr);
  }

  RawClient raw_;
  nghttp2_session* session_ = nullptr;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(std::optional<fs::path> tls = std::nullopt, ServerLimits limits = {}) {
    auto listener = start_listener(runtime, tls, 0, std::make_shared<const http::Handler>(test_router(runtime)),
                                   limits);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    port = listener->addr.port;
    scheme = std::string(listener->scheme);
    handle = listener->handle;
    EXPECT_EQ(listener->addr.ip, "127.0.0.1");
    EXPECT_NE(port, 0);
  }
  void TearDown() override {
    if (handle) {
      handle->graceful_stop(0ms);
      EXPECT_TRUE(handle->wait_stopped(5s));
    }
  }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return scheme + "://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  }
  // curl with the given options; output: body, then a line "<status> <http version>".
  testing::CommandResult curl(const std::string& options, std::string_view path) const {
    return run_command("curl -sS --max-time 20 -w '\\n%{http_code} %{http_version}' " + options + " '" + url(path) +
                       "' 2>&1");
  }

  TempDir tmp;
  Runtime runtime{2, 4};
  uint16_t port = 0;
  std::string scheme;
  std::shared_ptr<ServerHandle> handle;
};

TEST_F(ServerTest, PlainHttp1AndPriorKnowledgeHttp2) {
  start();
  EXPECT_EQ(scheme, "http");
  auto h1 = curl("--http1.1", "/info?q=1");
  EXPECT_THAT(h1.out, StartsWith("GET /info?q=1 authority= proto=1.1 secure=no peer=127.0.0.1"));
  EXPECT_THAT(h1.out, HasSubstr("\nhost: 127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(h1.out, ::testing::EndsWith("\n200 1.1"));

  auto h2 = curl("--http2-prior-knowledge", "/info");
  EXPECT_THAT(h2.out, StartsWith("GET /info authority=127.0.0.1:" + std::to_string(port) + " proto=2 secure=no"));
  EXPECT_THAT(h2.out, ::testing::EndsWith("\n200 2"));

  // Header values that would split the answer are not sent; the rest is.
  auto headers = run_command("curl -sS -i --http1.1 '" + url("/info") + "'");
  EXPECT_THAT(headers.out, HasSubstr("Content-Type: text/plain\r\n"));
  EXPECT_THAT(headers.out, ::testing::Not(HasSubstr("Injected")));
  EXPECT_THAT(headers.out, ::testing::Not(HasSubstr("X-Bad")));

  auto head = run_command("curl -sS -I --http1.1 '" + url("/info") + "'");
  EXPECT_THAT(head.out, HasSubstr("Content-Length: "));

  auto absolute = run_command("curl -sS --http1.1 --request-target 'http://localhost:9/info' '" + url("/") + "'");
  EXPECT_THAT(absolute.out, StartsWith("GET http://localhost:9/info authority=localhost:9 "));

  EXPECT_THAT(curl("--http1.1", "/nothing").out, ::testing::EndsWith("\n404 1.1"));
  EXPECT_THAT(curl("--http2-prior-knowledge", "/nothing").out, ::testing::EndsWith("\n404 2"));
  // A handler that lets its responder go gives 500.
  EXPECT_THAT(curl("--http1.1", "/drop").out, ::testing::EndsWith("\n500 1.1"));
  EXPECT_THAT(curl("--http2-prior-knowledge", "/drop").out, ::testing::EndsWith("\n500 2"));
}

// A request without a body and one with a body, on both protocols: the body
// comes once, a second read fails.
TEST_F(ServerTest, TheBodyIsReadOnce) {
  start();
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    const std::string version = protocol == std::string("--http1.1") ? "1.1" : "2";
    EXPECT_THAT(curl(protocol, "/twice").out, ::testing::Eq("got 0, then failed\n200 " + version)) << protocol;
    EXPECT_THAT(curl(std::string(protocol) + " --data-binary 12345", "/twice").out,
                ::testing::Eq("got 5, then failed\n200 " + version))
        << protocol;
  }
}

// A client that reads late lets the socket fill: the answer then goes out in
// pieces, and must arrive whole and in order.
TEST_F(ServerTest, ABigAnswerToALateReaderArrivesWhole) {
  start();
  // HTTP/2, with windows that let the server fill the socket.
  H2Client h2(port, 64 * 1024 * 1024);
  const int32_t id = h2.get("/big");
  h2.pump(50ms);
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 100 && !h2.close_code.count(id); ++i) h2.pump(100ms);
  EXPECT_EQ(h2.status[id], 200);
  EXPECT_EQ(h2.body[id].size(), big_body().size());
  EXPECT_TRUE(h2.body[id] == big_body());

  const fs::path out = tmp.path() / "big";
  auto h1 = curl("--http1.1 -o '" + out.string() + "'", "/big");
  EXPECT_THAT(h1.out, ::testing::EndsWith("200 1.1"));
  std::ifstream in(out, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == big_body());
}

// Over TLS the records the socket does not take at once are sent in the
// background, and the next write waits for them: a reader that takes its time
// gets the answer whole and in order, on both protocols. A body of many records
// arrives whole too.
TEST_F(ServerTest, BigTlsTransfersArriveWhole) {
  start(tmp.path() / "tls");
  const std::string cacert = "--cacert '" + (tmp.path() / "tls" / "orvik-local-ca.pem").string() + "' ";
  const fs::path upload = tmp.path() / "upload";
  std::ofstream(upload, std::ios::binary) << big_body().substr(0, 4 * 1024 * 1024);
  for (const char* protocol : {"--http2", "--http1.1"}) {
    auto echoed = curl(cacert + protocol + " --data-binary '@" + upload.string() + "'", "/echo");
    EXPECT_THAT(echoed.out, StartsWith("got 4194304\n200 ")) << protocol;

    const fs::path out = tmp.path() / "big";
    fs::remove(out);
    auto got = curl(cacert + protocol + " --limit-rate 40M -o '" + out.string() + "'", "/big");
    EXPECT_THAT(got.out, ::testing::StartsWith("\n200 ")) << protocol;
    std::ifstream in(out, std::ios::binary);
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(body.size(), big_body().size()) << protocol;
    EXPECT_TRUE(body == big_body()) << protocol;
  }
}

// A client's TLS 1.3 key update asks the server to change its own keys: the
// answers after it must come under the new ones.
TEST_F(ServerTest, AnswersGoOnAfterAClientKeyUpdate) {
  start(tmp.path() / "tls");
  const std::string request = "GET /info HTTP/1.1\\r\\nHost: 127.0.0.1:" + std::to_string(port) + "\\r\\n\\r\\n";
  // s_client sends a key update (asking for the server's) for a line "K" read on its own.
  auto got = run_command("(printf '" + request + "'; sleep 0.3; printf 'K\\n'; sleep 0.2; printf '" + request +
                         "'; sleep 0.5) | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " -tls1_3 -alpn http/1.1 -CAfile '" + (tmp.path() / "tls" / "orvik-local-ca.pem").string() +
                         "' 2>&1");
  EXPECT_THAT(got.out, HasSubstr("KEYUPDATE"));
  size_t answers = 0;
  for (size_t at = got.out.find("HTTP/1.1 200"); at != std::string::npos; at = got.out.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 2u) << got.out;
}

// The listener hands a connection over before its session takes it, and a
// prelude hands it on to the protocol's session: a stop or a close asked in
// between is kept for whoever binds next.
TEST(ConnSlotTest, AStopOrCloseAskedBeforeTheSessionBindsReachesIt) {
  struct Case {
    bool stop, close;
    const char* expected;
  };
  for (const Case& c : {Case{false, false, ""}, Case{true, false, "stop"}, Case{false, true, "close"},
                        Case{true, true, "close"}}) {
    detail::ConnSlot slot;
    if (c.stop) slot.stop();
    if (c.close) slot.close();
    for (int binding = 0; binding < 2; ++binding) {
      std::string ran;
      slot.set_actions([&] { ran += "close"; }, [&] { ran += "stop"; });
      EXPECT_EQ(ran, c.expected) << "stop=" << c.stop << " close=" << c.close << " binding " << binding;
    }
  }
}

TEST_F(ServerTest, HttpsWithTheLocalCaNegotiatesH2) {
  start(tmp.path() / "tls");
  EXPECT_EQ(scheme, "https");
  std::string cacert = "--cacert '" + (tmp.path() / "tls" / "orvik-local-ca.pem").string() + "' ";
  auto h2 = curl(cacert, "/info");
  EXPECT_THAT(h2.out, StartsWith("GET /info authority=127.0.0.1:" + std::to_string(port) + " proto=2 secure=yes"));
  EXPECT_THAT(h2.out, ::testing::EndsWith("\n200 2"));
  auto by_name = run_command("curl -sS -w ' %{http_version}' " + cacert + "'" + url("/info", "localhost") + "'");
  EXPECT_THAT(by_name.out, ::testing::EndsWith(" 2"));
  auto h1 = curl(cacert + "--http1.1", "/info");
  EXPECT_THAT(h1.out, HasSubstr("proto=1.1 secure=yes"));
  EXPECT_THAT(h1.out, ::testing::EndsWith("\n200 1.1"));
  // Without the CA the certificate is not trusted.
  auto untrusted = curl("", "/info");
  EXPECT_NE(untrusted.status, 0);
  // ALPN as the server chose it.
  auto alpn = run_command("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " -alpn h2,http/1.1 -CAfile '" + (tmp.path() / "tls" / "orvik-local-ca.pem").string() +
                          "' 2>&1");
  EXPECT_THAT(alpn.out, HasSubstr("ALPN protocol: h2"));
  EXPECT_THAT(alpn.out, HasSubstr("Verify return code: 0 (ok)"));
}

TEST_F(ServerTest, BodyLimitIsExactForEveryFraming) {
  start();
  auto make = [&](const char* name, size_t size) {
    std::ofstream(tmp.path() / name, std::ios::binary) << std::string(size, 'x');
    return "--data-binary @'" + (tmp.path() / name).string() + "' ";
  };
  std::string at_limit = make("at", 5'242'880);
  std::string over = make("over", 5'242'881);
  struct Case {
    std::string options;
    std::string expect_end;
  };
  const Case cases[] = {
      {"--http1.1 " + at_limit, "got 5242880\n200 1.1"},
      {"--http1.1 " + over, "Failed to buffer the request body: length limit exceeded\n413 1.1"},
      {"--http1.1 -H 'Transfer-Encoding: chunked' " + at_limit, "got 5242880\n200 1.1"},
      {"--http1.1 -H 'Transfer-Encoding: chunked' " + over,
       "Failed to buffer the request body: length limit exceeded\n413 1.1"},
      {"--http1.1 -H 'Expect:' " + over, "Failed to buffer the request body: length limit exceeded\n413 1.1"},
      {"--http2-prior-knowledge " + at_limit, "got 5242880\n200 2"},
      {"--http2-prior-knowledge " + over, "Failed to buffer the request body: length limit exceeded\n413 2"},
      {"--http1.1 --data-binary ''", "got 0\n200 1.1"},
  };
  for (const auto& c : cases) {
    auto r = curl(c.options, "/echo");
    EXPECT_THAT(r.out, ::testing::EndsWith(c.expect_end)) << c.options;
  }
}

// HTTP/1.1 answers 431; HTTP/2 resets the stream at the field past the caps.
TEST_F(ServerTest, HeaderCapsRefuseTheRequest) {
  ServerLimits limits;
  limits.max_header_count = 20;
  limits.max_header_bytes = 4096;
  start(std::nullopt, limits);
  std::string many;
  for (int i = 0; i < 25; ++i) many += "-H 'x-h" + std::to_string(i) + ": v' ";
  std::string big = "-H 'x-big: " + std::string(5000, 'a') + "' ";
  EXPECT_THAT(curl("--http1.1 " + many, "/info").out, ::testing::EndsWith("\n431 1.1"));
  EXPECT_THAT(curl("--http1.1 " + big, "/info").out, ::testing::EndsWith("\n431 1.1"));
  auto h2many = curl("--http2-prior-knowledge " + many, "/info");
  EXPECT_THAT(h2many.out, ::testing::Not(::testing::EndsWith("\n200 2"))) << h2many.out;
  auto h2big = curl("--http2-prior-knowledge " + big, "/info");
  EXPECT_THAT(h2big.out, ::testing::Not(::testing::EndsWith("\n200 2"))) << h2big.out;
  // Under the caps all is well.
  EXPECT_THAT(curl("--http1.1 -H 'x-a: b'", "/info").out, ::testing::EndsWith("\n200 1.1"));
  // A request head that is not HTTP gets 400.
  RawClient raw(port);
  raw.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_THAT(raw.read_all(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(ServerTest, GracefulStopFinishesRequestsAndRefusesNewConnections) {
  start();
  auto slow_h1 = std::async(std::launch::async, [&] { return curl("--http1.1", "/slow?3000"); });
  auto slow_h2 = std::async(std::launch::async, [&] { return curl("--http2-prior-knowledge", "/slow?3000"); });
  // An idle kept-alive connection is closed at the stop.
  RawClient idle(port), kept(port);
  ASSERT_TRUE(idle.connected());
  kept.send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(500ms);
  auto asked = std::chrono::steady_clock::now();
  handle->graceful_stop(5s);
  std::this_thread::sleep_for(50ms);
  auto refused = curl("--http1.1 --max-time 2", "/info");
  EXPECT_EQ(refused.status, 7) << refused.out;  // could not connect
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_THAT(kept.read_all(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(slow_h1.get().out, ::testing::EndsWith("done\n200 1.1"));
  EXPECT_THAT(slow_h2.get().out, ::testing::EndsWith("done\n200 2"));
  EXPECT_TRUE(handle->wait_stopped(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4800ms);
  handle.reset();
}

TEST_F(ServerTest, GraceEndsWhatIsStillOpen) {
  start();
  auto slow = std::async(std::launch::async, [&] { return curl("--http1.1", "/slow?4000"); });
  std::this_thread::sleep_for(300ms);
  auto asked = std::chrono::steady_clock::now();
  handle->graceful_stop(500ms);
  EXPECT_TRUE(handle->wait_stopped(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_NE(slow.get().status, 0);
  handle.reset();
}

TEST_F(ServerTest, BusyPortFailsWithTheAddress) {
  start();
  auto second = start_listener(runtime, std::nullopt, port,
                               std::make_shared<const http::Handler>(test_router(runtime)));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "server stopped before listening on 127.0.0.1:" + std::to_string(port));
}

TEST_F(ServerTest, IdleAndSlowConnectionsTimeOut) {
  ServerLimits limits;
  limits.idle_timeout = 300ms;
  start(std::nullopt, limits);
  RawClient idle(port), slow(port), h2idle(port);
  slow.send("GET /info HTTP/1.1\r\nHost: x\r\n");  // never finished
  h2idle.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(slow.read_all(), "");
  h2idle.read_all();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(ServerTest, SilentTlsClientIsDroppedAfterTheHandshakeTimeOut) {
  ServerLimits limits;
  limits.handshake_timeout = 300ms;
  start(tmp.path() / "tls", limits);
  RawClient silent(port);
  ASSERT_TRUE(silent.connected());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(ServerTest, ConnectionCapEvictsWaitingClients) {
  ServerLimits limits;
  limits.max_open_connections = 8;
  start(std::nullopt, limits);
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::make_unique<RawClient>(port));
    holders.back()->send("GET /info HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(curl("--http1.1", "/info").out, ::testing::EndsWith("\n200 1.1"));
  EXPECT_THAT(curl("--http2-prior-knowledge", "/info").out, ::testing::EndsWith("\n200 2"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

// A connection that waits on its client costs the server nothing but its slot:
// at the cap each kind of holder, whatever its protocol state, gives way to a
// new client.
TEST_F(ServerTest, NoKindOfWaitingConnectionHoldsTheCap) {
  using Holder = std::function<std::shared_ptr<void>(uint16_t)>;
  auto raw = [](std::string sent) -> Holder {
    return [sent](uint16_t port) {
      auto c = std::make_shared<RawClient>(port);
      c->send(sent);
      return std::shared_ptr<void>(c);
    };
  };
  auto h2 = [](int32_t window, std::function<void(H2Client&)> open) -> Holder {
    return [window, open](uint16_t port) {
      auto c = std::make_shared<H2Client>(port, window);
      open(*c);
      c->send();
      return std::shared_ptr<void>(c);
    };
  };
  const std::string big = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* kind;
    Holder hold;
  } cases[] = {
      {"idle", raw("")},
      {"HTTP/1.1 head whose body never comes", raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")},
      {"HTTP/1.1 pipelined answers never read", raw(big + big)},
      {"HTTP/2 stream without END_STREAM", h2(0, [](H2Client& c) { c.post_held("/echo"); })},
      {"HTTP/2 answers never read", h2(64 * 1024 * 1024, [](H2Client& c) { c.get("/big"); })},
  };
  constexpr int CAP = 4;
  (void)big_body();  // made before the clients come, so that they all hold by the time it is checked
  for (const auto& c : cases) {
    ServerLimits limits;
    limits.max_open_connections = CAP;
    start(std::nullopt, limits);
    std::vector<std::shared_ptr<void>> holders;
    for (int i = 0; i < CAP; ++i) holders.push_back(c.hold(port));
    std::this_thread::sleep_for(300ms);  // the answers fill the sockets
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THAT(curl("--http1.1", "/info").out, ::testing::EndsWith("\n200 1.1")) << c.kind;
    EXPECT_THAT(curl("--http2-prior-knowledge", "/info").out, ::testing::EndsWith("\n200 2")) << c.kind;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << c.kind;
    handle->graceful_stop(0ms);
    EXPECT_TRUE(handle->wait_stopped(5s)) << c.kind;
    handle.reset();
  }
}

// A connection whose handler works for it keeps its place: at a cap full of
// them a new client is turned away, and the work goes on.
TEST_F(ServerTest, ConnectionsTheServerWorksForAreNotEvicted) {
  ServerLimits limits;
  limits.max_open_connections = 2;
  start(std::nullopt, limits);
  auto slow_h1 = std::async(std::launch::async, [&] { return curl("--http1.1", "/slow?2000"); });
  auto slow_h2 = std::async(std::launch::async, [&] { return curl("--http2-prior-knowledge", "/slow?2000"); });
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(curl("--http1.1 --max-time 1", "/info").status, 0);
  EXPECT_THAT(slow_h1.get().out, ::testing::EndsWith("done\n200 1.1"));
  EXPECT_THAT(slow_h2.get().out, ::testing::EndsWith("done\n200 2"));
}

// A request whose body does not come ends by itself, however busy its client
// keeps the connection with new streams: an answer given from the head goes
// out after a short hold, and a handler that waits for the body sees its
// stream reset once the stall time-out has passed since it asked.
TEST_F(ServerTest, AnHttp2RequestWhoseBodyNeverComesEnds) {
  ServerLimits limits;
  limits.stall_timeout = 1s;
  start(std::nullopt, limits);
  H2Client client(port);
  const int32_t answered = client.post_held("/info");
  const int32_t reading = client.post_held("/echo");
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 6s &&
         !(client.close_code.count(answered) && client.close_code.count(reading))) {
    client.get("/info");
    client.pump(200ms);
  }
  EXPECT_EQ(client.status[answered], 200);
  EXPECT_EQ(client.close_code[answered], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.status.count(reading), 0u);
  EXPECT_EQ(client.close_code[reading], static_cast<uint32_t>(NGHTTP2_CANCEL));
}

TEST_F(ServerTest, ManySlowConnectionsDoNotStopANormalClient) {
  start();
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 300; ++i) {
    holders.push_back(std::make_unique<RawClient>(port));
    if (i % 3 == 1) holders.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
    if (i % 3 == 2) holders.back()->send("GET /info HTTP/1.1\r\nHo");
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(curl("--http1.1", "/info").out, ::testing::EndsWith("\n200 1.1"));
    EXPECT_THAT(curl("--http2-prior-knowledge", "/info").out, ::testing::EndsWith("\n200 2"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(ServerTest, ManyStreamsOnOneConnection) {
  start();
  auto r = run_command("h2load -n 200 -c 1 -m 32 '" + url("/info") + "' 2>&1");
  EXPECT_THAT(r.out, HasSubstr("200 succeeded")) << r.out;
  auto body = run_command("h2load -n 50 -c 2 -m 10 -d /etc/hostname '" + url("/echo") + "' 2>&1");
  EXPECT_THAT(body.out, HasSubstr("50 succeeded")) << body.out;
}

TEST_F(ServerTest, ResetStreamsCountUntilTheirHandlersAnswer) {
  ServerLimits limits;
  limits.max_streams_per_connection = 4;
  start(std::nullopt, limits);
  H2Client client(port);
  std::vector<int32_t> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(client.get("/slow?1500"));
  client.pump(300ms);
  for (int32_t id : slow) client.reset(id);
  client.pump(100ms);
  // The four handlers still work: a fifth stream is refused.
  int32_t refused = client.get("/info");
  client.pump(300ms);
  EXPECT_EQ(client.close_code[refused], static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(client.status.count(refused), 0u);
  // Once they answered (to nobody), streams are taken again.
  client.pump(1500ms);
  int32_t later = client.get("/info");
  client.pump(500ms);
  EXPECT_EQ(client.status[later], 200);
  for (int32_t id : slow) EXPECT_EQ(client.status.count(id), 0u);
}

// Connections go to the I/O threads' loops in turn, and a session owns the
// listener, whose acceptor lives on another loop: dropping the runtime with
// connections idle, kept alive or waiting on the pool, and no stop asked for,
// must end them all without touching a loop that is already gone.
TEST(RuntimeDropWithOpenConnections, EndsEveryLoopAndEveryConnection) {
  auto runtime = std::make_unique<Runtime>(4, 1);
  Runtime& rt = *runtime;
  auto listener = start_listener(rt, std::nullopt, 0, std::make_shared<const http::Handler>(test_router(rt)));
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const uint16_t port = listener->addr.port;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 15; ++i) {
    auto& c = clients.emplace_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(c->connected());
    switch (i % 3) {
      case 0: break;  // idle, never sent a byte
      case 1: c->send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); break;  // kept alive
      case 2: c->send("GET /slow?200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); break;  // queued on the pool
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(drop_within(std::move(runtime), 5s));
  for (auto& c : clients) (void)c->read_all();  // ends: the server side is closed
  EXPECT_TRUE(listener->handle->stopped());
}

}  // namespace
}  // namespace api::transport
