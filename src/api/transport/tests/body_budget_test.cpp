// The server-wide body budget: every way a request ends gives its share back, and
// HTTP/1.1 bodies wait for their share like HTTP/2 ones.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "api/transport/tests/h2_body_client.h"

namespace api::testing {
namespace {

using namespace std::chrono_literals;

// Room for one body at a time.
constexpr size_t BODY = 200'000;

// The per-body cap and the server-wide budget are both BODY, so one body in flight takes the whole
// budget and a second body must wait for it.
transport::ServerLimits one_body_budget() {
  transport::ServerLimits limits;
  limits.max_body_bytes = BODY;
  limits.body_budget_bytes = BODY;
  return limits;
}

// 64 KiB of 'b', which H2BodyClient repeats by offset to make bodies of BODY bytes.
const std::string& body_source() {
  static const std::string source(64 * 1024, 'b');
  return source;
}

// Reads until `needle` has come or `time` has passed; gives what came.
std::string read_until(Wire& wire, std::string_view needle, std::chrono::milliseconds time) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + time;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{wire.fd(), POLLIN, 0};
    // Stops when the deadline has passed, when poll times out or fails, or when a read gives end
    // of stream or an error; what came so far is returned, possibly empty.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(wire.fd(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// With Expect: 100-continue, the server's 100 Continue is the sign that it has taken the body's
// share. `framing` must end in CRLF, since the one added here closes the head.
std::string http1_head(std::string_view framing) {
  return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" + std::string(framing) + "\r\n";
}

class BodyBudgetTest : public ::testing::Test {
 protected:
  Runtime runtime{2, 2};
};

TEST_F(BodyBudgetTest, EveryWayAnHttp2StreamEndsGivesItsShareBack) {
  enum class End { Close, ResetThenAbort };
  struct Case {
    const char* name;
    const char* path;
    size_t sent;  // of the holder's body before it ends
    End end;
  };
  const Case cases[] = {
      {"mid-body, then the connection closes", "/echo", BODY / 2, End::Close},
      {"whole body, before the answer, then the connection closes", "/hold", BODY, End::Close},
      {"mid-body, the stream reset, then a TCP reset", "/echo", BODY / 2, End::ResetThenAbort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so a share left behind by one case cannot pass into the next.
    WireServer server(runtime, std::nullopt, one_body_budget());
    {
      H2BodyClient holder(server.port);
      // Declared length BODY and held, so nothing goes out before release.
      int32_t id = holder.post(c.path, &body_source(), BODY, BODY, true);
      holder.release(id, c.sent);
      // Past the first window only once the server has taken the share.
      holder.pump(5s, [&] { return holder.sent(id) >= c.sent; });
      ASSERT_EQ(holder.sent(id), c.sent);
      holder.pump(100ms);
      if (c.end == End::ResetThenAbort) {
        holder.reset(id);
        holder.abort();
      }
    }
    // The holder's scope has ended, closing its connection (for ResetThenAbort, after RST_STREAM
    // and a TCP reset). The next full body can only get its 200 if that end gave the share back.
    H2BodyClient next(server.port);
    int32_t id = next.post("/echo", &body_source(), BODY, BODY);
    // Waits for the stream to close in any way. If no status came, status[id] inserts 0, so the
    // check fails rather than hangs.
    next.pump(5s, [&] { return next.close_code.count(id) > 0; });
    EXPECT_EQ(next.status[id], 200);
  }
}

TEST_F(BodyBudgetTest, HttpOneBodyWaitsWhileAnotherHoldsTheShare) {
  enum class Holder { Http1Length, Http1Chunked, Http2, Http1Answered };
  struct Case {
    const char* name;
    Holder holder;
    bool waits;  // until the holder's connection closes
  };
  const Case cases[] = {
      {"HTTP/1.1 body of declared length, half sent", Holder::Http1Length, true},
      {"HTTP/1.1 chunked body, one chunk sent", Holder::Http1Chunked, true},
      {"HTTP/2 body, half sent", Holder::Http2, true},
      {"HTTP/1.1 body answered, connection kept", Holder::Http1Answered, false},
  };
  const std::string half(BODY / 2, 'h');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireServer server(runtime, std::nullopt, one_body_budget());
    // Keeps whichever client holds the share; assigning monostate later destroys it and closes its
    // connection.
    std::variant<std::monostate, std::unique_ptr<Wire>, std::unique_ptr<H2BodyClient>> holder;
    if (c.holder == Holder::Http2) {
      auto h2 = std::make_unique<H2BodyClient>(server.port);
      int32_t id = h2->post("/echo", &body_source(), BODY, BODY, true);
      h2->release(id, BODY / 2);
      h2->pump(5s, [&] { return h2->sent(id) >= BODY / 2; });
      ASSERT_EQ(h2->sent(id), BODY / 2);
      holder = std::move(h2);
    } else {
      auto wire = std::make_unique<Wire>(server.port, false);
      const bool chunked = c.holder == Holder::Http1Chunked;
      // The head declares BODY bytes by Content-Length or as chunked. Only half is sent, so the
      // body stays in progress.
      wire->send(http1_head(chunked ? "Transfer-Encoding: chunked\r\n"
                                    : "Content-Length: " + std::to_string(BODY) + "\r\n"));
      // The server asks for the body once it has taken the share.
      ASSERT_NE(read_until(*wire, "100 Continue", 5s).find("100 Continue"), std::string::npos);
      if (chunked) {
        char size[16];
        // The chunk size is in hex: 100000 bytes is written as 186a0.
        std::snprintf(size, sizeof size, "%zx\r\n", half.size());
        wire->send(size + half + "\r\n");
      } else {
        wire->send(half);
        // Here the second half completes the body and /echo answers with its length. The
        // connection stays open, so the share must come back without it closing.
        if (c.holder == Holder::Http1Answered) {
          wire->send(half);
          ASSERT_NE(read_until(*wire, "got 200000", 5s).find("got 200000"), std::string::npos);
        }
      }
      holder = std::move(wire);
    }

    Wire waiter(server.port, false);
    waiter.send(http1_head("Content-Length: " + std::to_string(BODY) + "\r\n"));
    // No 100 Continue within 300 ms is taken as the body waiting for the budget.
    auto early = read_until(waiter, "100 Continue", 300ms);
    if (c.waits) {
      EXPECT_EQ(early, "") << "read a body beyond the budget";
      // Dropping the holder closes its connection, which must free the share.
      holder = std::monostate{};
      EXPECT_NE(read_until(waiter, "100 Continue", 5s).find("100 Continue"), std::string::npos)
          << "the share did not come back";
    } else {
      EXPECT_NE(early.find("100 Continue"), std::string::npos) << "an answered body kept its share";
    }
    // The body goes out only now, within the share granted by the 100 Continue.
    waiter.send(std::string(BODY, 'w'));
    EXPECT_NE(read_until(waiter, "got 200000", 5s).find("HTTP/1.1 200 OK"), std::string::npos);
  }
}

}  // namespace
}  // namespace api::testing
