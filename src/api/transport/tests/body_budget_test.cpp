// The server-wide body budget: every way a request ends gives its share back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/transport/tests/h2_body_client.h"

namespace api::testing {
namespace {

using namespace std::chrono_literals;

// Room for one body at a time.
constexpr size_t BODY = 200'000;

transport::ServerLimits one_body_budget() {
  transport::ServerLimits limits;
  limits.max_body_bytes = BODY;
  limits.body_budget_bytes = BODY;
  return limits;
}

const std::string& body_source() {
  static const std::string source(64 * 1024, 'b');
  return source;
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
    WireServer server(runtime, std::nullopt, one_body_budget());
    {
      H2BodyClient holder(server.port);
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
    H2BodyClient next(server.port);
    int32_t id = next.post("/echo", &body_source(), BODY, BODY);
    next.pump(5s, [&] { return next.close_code.count(id) > 0; });
    EXPECT_EQ(next.status[id], 200);
  }
}

}  // namespace
}  // namespace api::testing
