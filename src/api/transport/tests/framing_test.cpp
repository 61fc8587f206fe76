// Request framing over HTTP/1.1, plain and TLS: heads whose body length two
// readers could see differently are refused, and so are bodies in a transfer
// coding the server does not decode; the connection ends with them.
#include <gtest/gtest.h>

#include "api/transport/tests/wire_fixture.h"

namespace api::testing {
namespace {

// Counts occurrences by restarting one byte past each match, so overlapping ones count too.
size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string_view::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

class FramingTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server.emplace(runtime, GetParam() ? std::optional<std::filesystem::path>(dir.path() / "tls") : std::nullopt);
  }
  bool tls() const { return GetParam(); }

  // Declared before `server`, so the server is destroyed first and the runtime and temp dir
  // outlive it.
  Runtime runtime{2, 2};
  TempDir dir;
  std::optional<WireServer> server;
};

// The body carries a whole request: if the server takes the body as the next
// request, /count is hit.
const std::string SMUGGLED = "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";

TEST_P(FramingTest, UnclearOrUndecodedBodyGetsOneRefusalAndTheConnectionCloses) {
  // `0\r\n\r\n` ends a chunked body at once, so a server that framed the body as chunked would
  // take SMUGGLED as a second request.
  std::string chunked_body = "0\r\n\r\n" + SMUGGLED;
  // A Content-Length that covers SMUGGLED exactly, for the cases that pair a length with a
  // transfer coding.
  std::string cl = "Content-Length: " + std::to_string(SMUGGLED.size()) + "\r\n";
  // Cases default to HTTP/1.1 and a 400. Where chunked comes last after another coding, the
  // framing is clear but that coding is not decoded, so 501 is expected.
  const struct {
    const char* name;
    std::string fields;
    std::string body;
    const char* version = "HTTP/1.1";
    const char* status = "HTTP/1.1 400 ";
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", SMUGGLED},
      {"compress", "Transfer-Encoding: compress\r\n", SMUGGLED},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", SMUGGLED},
      {"identity", "Transfer-Encoding: identity\r\n", SMUGGLED},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked_body},
      {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_body},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", chunked_body},
      {"chunked before gzip on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", SMUGGLED},
      {"gzip with a length", "Transfer-Encoding: gzip\r\n" + cl, SMUGGLED},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_body},
      {"length with chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked_body},
      {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunked_body, "HTTP/1.0"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_body, "HTTP/1.1", "HTTP/1.1 501 "},
      {"gzip then chunked on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_body,
       "HTTP/1.1", "HTTP/1.1 501 "},
      {"deflate then chunked", "Transfer-Encoding: DEFLATE ,chunked\r\n", chunked_body, "HTTP/1.1", "HTTP/1.1 501 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(server->port, tls());
    ASSERT_TRUE(wire.ok());
    // Head and body go in one write, so the smuggled request is already there when the server
    // decides.
    wire.send(std::string("POST /echo ") + c.version + "\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n" + c.body);
    bool eof = false;
    auto answer = wire.read_all(&eof);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    // Exactly one status line: a second would mean SMUGGLED was answered as a request of its own.
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
    EXPECT_TRUE(eof) << "the connection stayed open";
  }
  // Across every case on the shared server, /count must never be reached.
  EXPECT_EQ(server->count->load(), 0);
}

TEST_P(FramingTest, OneFinalChunkedFramesTheBodyAndKeepsTheConnection) {
  // Neither the case of the coding nor the whitespace around it matters; each variant must frame
  // the 5-byte chunk as the body.
  for (const char* coding : {"chunked", "Chunked", " chunked "}) {
    SCOPED_TRACE(coding);
    Wire wire(server->port, tls());
    ASSERT_TRUE(wire.ok());
    // The GET pipelined after the last chunk must be read as a request of its own; Connection:
    // close lets read_all end.
    wire.send(std::string("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding:") + coding +
              "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto answer = wire.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(answer.find("got 5"), std::string::npos) << answer;
    EXPECT_NE(answer.find("counted"), std::string::npos) << answer;
  }
  // One /count hit for each of the three variants.
  EXPECT_EQ(server->count->load(), 3);
}

TEST_P(FramingTest, BareLineFeedHeadIsAnsweredAtOnce) {
  // Bare LF throughout the head, only at its end, or only in the request line.
  for (std::string head : {"GET /count HTTP/1.1\nHost: 127.0.0.1\n\n", "GET /count HTTP/1.1\r\nHost: 127.0.0.1\n\n",
                           "GET /count HTTP/1.1\nHost: 127.0.0.1\r\n\r\n"}) {
    Wire wire(server->port, tls());
    ASSERT_TRUE(wire.ok());
    auto start = std::chrono::steady_clock::now();
    wire.send(head);
    bool eof = false;
    auto answer = wire.read_all(&eof);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_TRUE(eof);
    // The time bound means the server must refuse at once rather than wait for more of the head.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  EXPECT_EQ(server->count->load(), 0);
}

TEST_P(FramingTest, OverlongHeadIs414ForTheTargetAnd431ForTheFields) {
  // The second case pairs a 9 KiB target with large fields and still expects 414, so the target is
  // judged before the fields.
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 414 "},
      {"GET /count?" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "X-Big: " +
           std::string(8 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 414 "},
      {"GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20 * 1024, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    Wire wire(server->port, tls());
    ASSERT_TRUE(wire.ok());
    wire.send(c.request);
    auto answer = wire.read_all();
    // Only the first 20 bytes of the request and 40 of the answer are printed, since the requests
    // run to tens of KiB.
    EXPECT_TRUE(answer.starts_with(c.status)) << c.request.substr(0, 20) << " -> " << answer.substr(0, 40);
  }
  EXPECT_EQ(server->count->load(), 0);
}

// Runs each FramingTest with false and with true, named Plain and Tls.
INSTANTIATE_TEST_SUITE_P(Transports, FramingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// TLS 1.2 offers forward-secret AEAD suites only.
TEST(TlsSuitesTest, OnlyAeadSuitesAreOffered) {
  Runtime runtime{2, 2};
  TempDir dir;
  WireServer server(runtime, dir.path() / "tls");
  auto handshake = [&](std::string_view suite) {
    // The handshake offers exactly one TLS 1.2 suite. Stdin from /dev/null ends the session after
    // the handshake, and the exit status is 0 only when that handshake succeeds.
    return run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                       " -tls1_2 -cipher " + std::string(suite) + " </dev/null 2>&1");
  };
  // AEAD suites must complete the handshake.
  for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                            "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    auto r = handshake(suite);
    EXPECT_EQ(r.status, 0) << suite << "\n" << r.out;
  }
  // CBC suites, with SHA-1 or SHA-2 MACs, must be refused even with ECDHE.
  for (const char* suite : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256",
                            "ECDHE-ECDSA-AES256-SHA384"}) {
    auto r = handshake(suite);
    EXPECT_NE(r.status, 0) << suite << " was accepted\n" << r.out;
  }
}

}  // namespace
}  // namespace api::testing
