// HTTP/2 request bodies: answers wait for the end of the request, and the bodies
// the server holds stay within its budget however many streams send them.
#include <gtest/gtest.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "api/transport/tests/wire_fixture.h"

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

// A prior-knowledge HTTP/2 client whose request bodies are sent from one shared
// buffer, each only once it is released.
class H2BodyClient {
 public:
  explicit H2BodyClient(uint16_t port) : wire_(port, false) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
          static_cast<H2BodyClient*>(user)->wire_.send({reinterpret_cast<const char*>(data), len});
          return static_cast<ssize_t>(len);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            static_cast<H2BodyClient*>(user)->status[frame->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
          static_cast<H2BodyClient*>(user)->close_code[id] = code;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2BodyClient() { nghttp2_session_del(session_); }

  // A POST whose body is `size` bytes of `source`; `declared` adds content-length.
  int32_t post(const std::string& path, const std::string* source, size_t size, std::optional<size_t> declared,
               bool held = false) {
    auto body = std::make_unique<Body>(Body{source, size, 0, held});
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    if (declared) fields.emplace_back("content-length", std::to_string(*declared));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = body.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* b = static_cast<Body*>(source->ptr);
      if (b->held) return NGHTTP2_ERR_DEFERRED;
      size_t offset = b->sent % b->source->size();
      size_t n = std::min({length, b->size - b->sent, b->source->size() - offset});
      std::memcpy(buf, b->source->data() + offset, n);
      b->sent += n;
      if (b->sent == b->size) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    bodies_[id] = std::move(body);
    return id;
  }
  void release(int32_t id) {
    bodies_[id]->held = false;
    nghttp2_session_resume_data(session_, id);
  }

  // Sends and reads until `done` holds or the time is up.
  template <class Done>
  void pump(std::chrono::milliseconds time, Done done) {
    auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end && !done()) {
      nghttp2_session_send(session_);
      pollfd pfd{wire_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 10) > 0) {
        char buf[16384];
        ssize_t n = ::read(wire_fd(), buf, sizeof buf);
        if (n <= 0) return;
        nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
      }
    }
  }
  void pump(std::chrono::milliseconds time) {
    pump(time, [] { return false; });
  }

  std::map<int32_t, int> status;
  std::map<int32_t, uint32_t> close_code;

 private:
  struct Body {
    const std::string* source;
    size_t size;
    size_t sent;
    bool held;
  };
  int wire_fd() const { return wire_.fd(); }

  Wire wire_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Body>> bodies_;
};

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
