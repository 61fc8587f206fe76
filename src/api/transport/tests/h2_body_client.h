/*
 * Drives an nghttp2 client session over a plain Wire by hand. The send callback writes frames
 * straight to the socket. Pump alternates sending with feeding what arrived into the session,
 * which fills status and close_code per stream. Each POST's body comes from a Body record that
 * sets how far it may go: past that the read callback defers the stream, and release raises the
 * limit and resumes it.
 */
#pragma once
// A prior-knowledge HTTP/2 client (nghttp2) whose request bodies come from one
// shared buffer and go out only as far as the test releases them.
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "api/transport/tests/wire_fixture.h"

namespace api::testing {

class H2BodyClient {
 public:
  explicit H2BodyClient(uint16_t port) : wire_(port, false) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
          // Always returns `len`, so nghttp2 treats each frame as written once wire_.send returns.
          static_cast<H2BodyClient*>(user)->wire_.send({reinterpret_cast<const char*>(data), len});
          return static_cast<ssize_t>(len);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          // Only :status is kept, parsed to an int per stream id.
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
            static_cast<H2BodyClient*>(user)->status[frame->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
          // Records each stream's close code, NGHTTP2_NO_ERROR for a normal end; the tests wait on
          // this map.
          static_cast<H2BodyClient*>(user)->close_code[id] = code;
          return 0;
        });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Queues a SETTINGS frame with defaults; it goes out on the first send in pump.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2BodyClient() { nghttp2_session_del(session_); }

  // A POST whose body is `size` bytes of `source`; `declared` adds content-length.
  // A held body sends nothing until released.
  int32_t post(const std::string& path, const std::string* source, size_t size, std::optional<size_t> declared,
               bool held = false) {
    auto body = std::make_unique<Body>(Body{source, size, 0, held ? 0 : size});
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    if (declared) fields.emplace_back("content-length", std::to_string(*declared));
    std::vector<nghttp2_nv> nva;
    // The pairs point into `fields`, which lives until nghttp2_submit_request has copied them.
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = body.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* b = static_cast<Body*>(source->ptr);
      // Deferring parks the stream until release calls nghttp2_session_resume_data.
      if (b->sent >= b->until) return NGHTTP2_ERR_DEFERRED;
      // The source repeats. With a 64 KiB source, body byte 70000 is source byte 70000 - 65536 =
      // 4464, and no chunk crosses the source's end.
      size_t offset = b->sent % b->source->size();
      size_t n = std::min({length, b->until - b->sent, b->source->size() - offset});
      std::memcpy(buf, b->source->data() + offset, n);
      b->sent += n;
      // END_STREAM goes with the chunk that reaches size, so a body released only in part never
      // ends.
      if (b->sent == b->size) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    // Kept for the client's lifetime, since the session's data provider points at it.
    bodies_[id] = std::move(body);
    return id;
  }
  // Lets the body go out up to `bytes` (all of it by default).
  void release(int32_t id, size_t bytes = std::numeric_limits<size_t>::max()) {
    // Capped at size, so the default releases all of it and a larger value cannot run past the
    // end.
    bodies_[id]->until = std::min(bytes, bodies_[id]->size);
    nghttp2_session_resume_data(session_, id);
  }
  size_t sent(int32_t id) { return bodies_[id]->sent; }
  void reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    nghttp2_session_send(session_);
  }
  // Ends the connection with a TCP reset rather than a FIN.
  void abort() { wire_.abort(); }

  // Sends and reads until `done` holds or the time is up.
  template <class Done>
  void pump(std::chrono::milliseconds time, Done done) {
    auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end && !done()) {
      nghttp2_session_send(session_);
      pollfd pfd{wire_fd(), POLLIN, 0};
      // Each round sends what the session has queued, then waits at most 10 ms for data; end of
      // stream or a read error ends the pump early.
      if (::poll(&pfd, 1, 10) > 0) {
        char buf[16384];
        ssize_t n = ::read(wire_fd(), buf, sizeof buf);
        if (n <= 0) return;
        nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
      }
    }
  }
  void pump(std::chrono::milliseconds time) {
    // With no condition, it runs for the whole time unless the connection ends.
    pump(time, [] { return false; });
  }

  std::map<int32_t, int> status;
  std::map<int32_t, uint32_t> close_code;

 private:
  struct Body {
    const std::string* source;
    size_t size;
    size_t sent;
    size_t until;  // bytes that may go out so far
  };
  int wire_fd() const { return wire_.fd(); }

  Wire wire_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Body>> bodies_;
};

}  // namespace api::testing
