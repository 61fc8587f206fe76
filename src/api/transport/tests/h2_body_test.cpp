// HTTP/2 request bodies: answers wait for the end of the request, and the bodies
// the server holds stay within its budget however many streams send them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>
#include <vector>

#include "api/transport/tests/h2_body_client.h"

#if defined(__SANITIZE_ADDRESS__)
#define HALVESTA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVESTA_ASAN 1
#endif
#endif
#ifdef HALVESTA_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace api::testing {
namespace {

using namespace std::chrono_literals;

// Bytes the process's allocator hands out right now (freed memory that the
// sanitizer keeps in quarantine does not count).
size_t heap_in_use() {
#ifdef HALVESTA_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
}

class H2BodyTest : public ::testing::Test {
 protected:
  Runtime runtime{2, 2};
  WireServer server{runtime, std::nullopt};
};

TEST_F(H2BodyTest, AnswerWaitsForTheEndOfTheRequest) {
  const std::string body = "hello";
  H2BodyClient client(server.port);
  // /count answers without reading the body; /echo reads it.
  int32_t counted = client.post("/count", &body, body.size(), body.size(), true);
  int32_t echoed = client.post("/echo", &body, body.size(), body.size(), true);
  client.pump(500ms);
  EXPECT_EQ(client.status.count(counted), 0u) << "answered before the request ended";
  EXPECT_EQ(client.status.count(echoed), 0u);
  client.release(counted);
  client.release(echoed);
  client.pump(5s, [&] { return client.close_code.size() == 2; });
  EXPECT_EQ(client.status[counted], 200);
  EXPECT_EQ(client.status[echoed], 200);
  EXPECT_EQ(client.close_code[counted], NGHTTP2_NO_ERROR);
}

TEST_F(H2BodyTest, FaultInTheRestOfTheStreamGetsProtocolError) {
  const std::string body = "too long for its length";
  H2BodyClient client(server.port);
  // The handler answers from the head; the body then breaks its declared length.
  int32_t id = client.post("/count", &body, body.size(), 3, true);
  client.pump(300ms);
  client.release(id);
  client.pump(5s, [&] { return client.close_code.count(id) > 0; });
  EXPECT_EQ(client.status.count(id), 0u);
  EXPECT_EQ(client.close_code[id], NGHTTP2_PROTOCOL_ERROR);
}

TEST_F(H2BodyTest, ManyLargeBodiesStayWithinTheBudget) {
  constexpr size_t CONNECTIONS = 8, STREAMS = 32, BODY = 5 * 1024 * 1024;
  const std::string source(1024 * 1024, 'x');
  std::atomic<bool> sampling = true;
  size_t start = heap_in_use();
  std::atomic<size_t> peak = start;
  std::thread sampler([&] {
    while (sampling) {
      size_t now = heap_in_use();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> clients;
  std::atomic<size_t> answered_200 = 0;
  for (size_t c = 0; c < CONNECTIONS; ++c) {
    clients.emplace_back([&, c] {
      H2BodyClient client(server.port);
      std::vector<int32_t> ids;
      for (size_t s = 0; s < STREAMS; ++s)
        ids.push_back(client.post("/echo", &source, BODY, (s + c) % 2 ? std::optional<size_t>(BODY) : std::nullopt));
      client.pump(180s, [&] { return client.close_code.size() == ids.size(); });
      for (auto id : ids)
        if (client.status[id] == 200) ++answered_200;
    });
  }
  for (auto& t : clients) t.join();
  sampling = false;
  sampler.join();
  EXPECT_EQ(answered_200.load(), CONNECTIONS * STREAMS);
  EXPECT_LT(peak - start, size_t{256} * 1024 * 1024) << "peak heap grew by " << (peak - start) / (1024 * 1024)
                                                      << " MiB";
  RecordProperty("peak_heap_growth_mib", std::to_string((peak - start) / (1024 * 1024)));
  // The server still answers.
  H2BodyClient after(server.port);
  const std::string small = "{}";
  int32_t id = after.post("/echo", &small, small.size(), small.size());
  after.pump(5s, [&] { return after.close_code.count(id) > 0; });
  EXPECT_EQ(after.status[id], 200);
}

}  // namespace
}  // namespace api::testing
