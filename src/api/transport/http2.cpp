// HTTP/2 connections: an nghttp2 server session fed from the socket.
//
// Flow control is manual. A stream's window stays at the small initial one until
// a handler asks for the body and the server's body budget has room for all of
// it; only then does the window reopen as the bytes arrive. The connection window
// reopens at once, so a stream waiting for the budget holds up no other. A
// connection thus holds at most one small window per stream of bodies nobody
// took, and the server as a whole at most the budget on top.
//
// An answer goes out once the request has ended (END_STREAM), so that faults in
// the rest of the stream still get the protocol's answer; an answer given
// earlier is held while the rest of the body is read and dropped, for a short
// while only. A body that does not come ends its stream after stall_timeout.
//
// Streams whose handler has not answered count against the stream cap even after
// the client reset them.
//
// A header block over the limits resets its stream at the field that passes
// them: HPACK lets a small block expand to a great many fields, and none of the
// rest should cost more than the library's own decoding.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <list>
#include <map>
#include <optional>

#include "api/transport/connection.h"

namespace api::transport::detail {

namespace {

// Bytes gathered from the session before one socket write.
constexpr size_t WRITE_CHUNK = 64 * 1024;
// The cost HTTP/2 counts per header field on top of name and value (RFC 9113, 6.5.2).
constexpr size_t HEADER_FIELD_OVERHEAD = 32;
// Header fields a request usually has besides the pseudo-headers: room made at once.
constexpr size_t EXPECTED_HEADERS = 8;
// Window of a new stream: what a body may send before the budget has room for it.
constexpr uint32_t INITIAL_STREAM_WINDOW = 16 * 1024;
// How long an answer given before its request ended waits for that end. Then
// it goes out, and the stream is reset, so that a client whose body does not
// come cannot keep a stream (and the connection) open with it.
constexpr std::chrono::seconds EARLY_ANSWER_HOLD{2};

struct StreamState {
  std::shared_ptr<http::Request> req;
  size_t header_bytes = 0;  // of the header block being read
  size_t header_count = 0;
  bool dispatched = false;
  bool remote_closed = false;  // END_STREAM received
  std::shared_ptr<PendingBody> body;
  std::string body_data;
  size_t body_received = 0;
  size_t unconsumed = 0;  // received, no window given back for it yet
  size_t reserved = 0;    // taken from the server's body budget
  size_t granted = 0;     // window given back against the reservation
  bool body_wanted = false;
  Clock::time_point body_wanted_at{};
  bool awaiting_budget = false;
  bool too_large = false;
  bool draining = false;  // answered early or over the limit: the rest is dropped
  size_t drained = 0;
  bool answered = false;  // the handler's answer is in `res`
  Clock::time_point answered_at{};
  bool submitted = false;
  http::Response res;
  size_t res_offset = 0;
};

template <class Stream>
class Http2Session : public std::enable_shared_from_this<Http2Session<Stream>> {
  using Self = Http2Session<Stream>;

 public:
  Http2Session(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, Stream stream,
               beast::flat_buffer initial, std::string peer)
      : server_(std::move(server)), slot_(std::move(slot)), stream_(std::move(stream)),
        initial_(std::move(initial)), peer_(std::move(peer)), timer_(stream_.get_executor()) {}

  ~Http2Session() {
    fail_bodies("connection closed");
    give_back_budget();
    if (session_) nghttp2_session_del(session_);
    server_->remove(slot_);
  }

  void start() {
    bind_slot(*slot_, this->shared_from_this(), stream_.get_executor());
    if (!make_session()) return close();
    progress();
    arm_timer();
    auto data = initial_.data();
    if (data.size() > 0 && !feed(static_cast<const uint8_t*>(data.data()), data.size())) return;
    initial_.consume(initial_.size());
    flush();
    read();
  }

 private:
  struct Sink final : http::Responder::Sink {
    std::weak_ptr<Self> session;
    typename Stream::executor_type ex;
    int32_t stream_id;
    Sink(std::weak_ptr<Self> s, typename Stream::executor_type e, int32_t id)
        : session(std::move(s)), ex(std::move(e)), stream_id(id) {}
    void deliver(http::Response response) override {
      if (auto self = session.lock(); self && routing_session == self.get())
        return self->respond(stream_id, std::move(response));
      asio::post(ex, [s = session, id = stream_id, r = std::move(response)]() mutable {
        if (auto self = s.lock()) self->respond(id, std::move(r));
      });
    }
  };

  const ServerLimits& limits() const { return server_->limits(); }
  PlainStream& lowest() { return beast::get_lowest_layer(stream_); }

  bool make_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Self::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Self::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Self::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Self::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Self::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Self::on_frame_send);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_settings(opt, 32);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits().max_streams_per_connection},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits().max_header_bytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, INITIAL_STREAM_WINDOW},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // Gives false when the session failed and the connection is closing.
  bool feed(const uint8_t* data, size_t size) {
    feeding_ = true;
    ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
    feeding_ = false;
    if (rv < 0) {
      // The session queued a GOAWAY where the protocol asks for one.
      failing_ = true;
      flush();
      return false;
    }
    return true;
  }

  void read() {
    if (closed_ || failing_) return;
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); };
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      // Straight from the socket: the session keeps its own time-outs, and the
      // stream's timed layer would only add work to every read.
      lowest().socket().async_read_some(asio::buffer(read_buf_), std::move(done));
    } else {
      stream_.async_read_some(asio::buffer(read_buf_), std::move(done));
    }
  }

  void on_read(beast::error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return close();
    if (!feed(reinterpret_cast<const uint8_t*>(read_buf_.data()), n)) return;
    flush();
    if (!closed_) read();
  }

  // Not while the session reads: an answer given inside its callbacks goes out
  // with the flush that follows the read.
  void flush() {
    if (writing_ || closed_ || feeding_) return;
    for (;;) {
      out_.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return close();
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out_.size() >= WRITE_CHUNK) break;
      }
      if (out_.empty()) {
        if (failing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) close();
        return;
      }
      const size_t written = write_now();
      if (written == out_.size()) {
        progress();
        continue;
      }
      out_.erase(0, written);
      break;
    }
    writing_ = true;
    update_waiting();
    asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      self->update_waiting();
      self->progress();
      self->flush();
    });
  }

  // What the connection takes at once: an answer nearly always fits the
  // socket's send buffer, and writing it here spares the asynchronous write's
  // round through the loop. The rest (and any error) is left to that write.
  size_t write_now() {
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
      return stream_.write_now(asio::buffer(out_));
    } else {
      auto& socket = lowest().socket();
      beast::error_code ec;
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      if (ec) return 0;
      const size_t n = socket.write_some(asio::buffer(out_), ec);
      return ec ? 0 : n;
    }
  }

  // --- nghttp2 callbacks ------------------------------------------------------

  static Self& self_of(void* user) { return *static_cast<Self*>(user); }

  StreamState* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  size_t busy_streams() const {
    size_t waiting_heads = 0;
    for (const auto& [id, s] : streams_)
      if (!s.dispatched) ++waiting_heads;
    return waiting_heads + in_flight_;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Self& self = self_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      // Trailers: a block of their own under the same limits.
      if (StreamState* s = self.find(frame->hd.stream_id)) s->header_bytes = s->header_count = 0;
      return 0;
    }
    if (self.stopping_ || self.busy_streams() >= self.limits().max_streams_per_connection) {
      // The library then skips the block's fields; the reset keeps this code.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto [it, fresh] = self.streams_.try_emplace(frame->hd.stream_id);
    if (!fresh) it->second = StreamState{};
    auto& req = *(it->second.req = std::make_shared<http::Request>());
    req.protocol = http::Protocol::Http2;
    req.secure = !std::is_same_v<Stream, PlainStream>;
    req.peer = self.peer_;
    req.headers.reserve(EXPECTED_HEADERS);
    return 0;
  }

  // Past the limits the stream is reset (RST_STREAM with INTERNAL_ERROR): the
  // library decodes the rest of the block to keep the connection's HPACK state
  // but hands none of it here, so the connection goes on serving other streams.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (auto hook = h2_header_field_hook.load(std::memory_order_relaxed)) hook();
    Self& self = self_of(user);
    StreamState* s = self.find(frame->hd.stream_id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s->header_bytes += namelen + valuelen + HEADER_FIELD_OVERHEAD;
    if (++s->header_count > self.limits().max_header_count || s->header_bytes > self.limits().max_header_bytes)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->dispatched) return 0;  // trailers: counted, not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = *s->req;
    if (n == ":method") {
      req.method = std::move(v);
    } else if (n == ":path") {
      req.target = std::move(v);
    } else if (n == ":authority") {
      req.authority = std::move(v);
    } else if (!n.empty() && n[0] != ':') {
      req.headers.push_back({std::string(n), std::move(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Self& self = self_of(user);
    StreamState* s = self.find(frame->hd.stream_id);
    if (!s) return 0;
    const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // Before the router runs: an answer it gives at once goes out whole.
    if (ends) s->remote_closed = true;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->dispatched) self.dispatch(frame->hd.stream_id, *s);
    if (ends) {
      self.drop_waiting_for_budget(*s);
      // The whole body is here: what the reservation holds beyond it goes back.
      if (s->reserved > s->body_received) {
        self.server_->body_budget().give(s->reserved - s->body_received);
        s->reserved = s->body_received;
      }
      if (s->body && !s->too_large && !s->draining)
        s->body->complete({http::BodyStatus::Complete, std::move(s->body_data), {}});
      if (s->answered) self.submit(frame->hd.stream_id, *s);
      self.update_waiting();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    Self& self = self_of(user);
    // What stays buffered is bounded per stream by the stream windows.
    nghttp2_session_consume_connection(session, len);
    StreamState* s = self.find(stream_id);
    // Bytes that nobody keeps get their window back at once.
    if (!s || s->draining) {
      if (s) {
        nghttp2_session_consume_stream(session, stream_id, len);
        s->drained += len;
        // An answer waits for the end of the request, but not for ever.
        if (s->drained > self.limits().max_body_bytes && s->answered) self.submit(stream_id, *s);
      }
      return 0;
    }
    if (s->body_received + len > self.limits().max_body_bytes) {
      self.refuse_body(stream_id, *s, len);
      return 0;
    }
    s->body_data.append(reinterpret_cast<const char*>(data), len);
    s->body_received += len;
    s->unconsumed += len;
    self.give_window(stream_id, *s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Self& self = self_of(user);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    auto& s = it->second;
    if (s.body) s.body->complete({http::BodyStatus::Failed, {}, "stream reset"});
    self.drop_waiting_for_budget(s);
    // The handler may still hold the body; its bytes count until the stream goes.
    self.server_->body_budget().give(s.reserved);
    self.streams_.erase(it);
    self.progress();
    self.update_waiting();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Self& self = self_of(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    StreamState* s = self.find(frame->hd.stream_id);
    // Answered before the request ended (it went on past the body limit): tell
    // the client to stop sending.
    if (s && !s->remote_closed) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static ssize_t read_response(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*) {
    auto* s = static_cast<StreamState*>(source->ptr);
    size_t left = s->res.body.size() - s->res_offset;
    size_t n = std::min(left, length);
    std::memcpy(buf, s->res.body.data() + s->res_offset, n);
    s->res_offset += n;
    if (s->res_offset == s->res.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // --- requests and answers ---------------------------------------------------

  void dispatch(int32_t id, StreamState& s) {
    s.dispatched = true;
    progress();
    ++in_flight_;
    std::weak_ptr<Self> weak = this->shared_from_this();
    auto ex = stream_.get_executor();
    http::Responder responder(std::make_shared<Sink>(weak, ex, id));
    if (s.remote_closed) {
      // The request ended with its head: there is no body to wait for.
      s.req->body = empty_body();
    } else {
      s.body = std::make_shared<PendingBody>([weak, ex, id] {
        asio::post(ex, [weak, id] {
          if (auto self = weak.lock()) self->want_body(id);
        });
      });
      s.req->body = s.body;
    }
    RoutingScope routing(this);
    server_->router()(s.req, std::move(responder));
    update_waiting();
  }

  void want_body(int32_t id) {
    StreamState* s = find(id);
    if (closed_ || !s || s->body_wanted) return;
    s->body_wanted = true;
    s->body_wanted_at = Clock::now();
    update_waiting();
    if (awaits_body(*s)) arm_timer();
    if (s->too_large || s->draining) return;
    if (s->remote_closed) {
      // All of it arrived within the initial window.
      nghttp2_session_consume_stream(session_, id, s->unconsumed);
      s->unconsumed = 0;
      flush();
      return;
    }
    auto declared = declared_length(*s);
    if (declared && *declared > limits().max_body_bytes) {
      refuse_body(id, *s, 0);
      flush();
      return;
    }
    reserve(id, *s);
    flush();
  }

  // A declared length that the body must match (the session checks that it does).
  static std::optional<size_t> declared_length(const StreamState& s) {
    for (const auto& h : s.req->headers) {
      if (h.name != "content-length") continue;
      if (h.value.empty() || h.value.size() > 19 || h.value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      return static_cast<size_t>(std::stoull(h.value));
    }
    return std::nullopt;
  }

  // Takes the whole body's size from the budget, or waits until it has room.
  void reserve(int32_t id, StreamState& s) {
    size_t need = declared_length(s).value_or(limits().max_body_bytes);
    bool arm = !budget_wait_armed_;
    if (!server_->body_budget().take_or_wait(need, arm ? budget_waker() : nullptr)) {
      budget_wait_armed_ = true;
      s.awaiting_budget = true;
      return;
    }
    s.reserved = need;
    auto declared = declared_length(s);
    if (declared) s.body_data.reserve(*declared);
    give_window(id, s);
  }

  // One wake-up call per session at a time; it retries every waiting stream.
  std::function<void()> budget_waker() {
    std::weak_ptr<Self> weak = this->shared_from_this();
    auto ex = stream_.get_executor();
    return [weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->on_budget_given();
      });
    };
  }

  void on_budget_given() {
    budget_wait_armed_ = false;
    if (closed_) return;
    for (auto& [id, s] : streams_) {
      if (!s.awaiting_budget) continue;
      drop_waiting_for_budget(s);
      reserve(id, s);
    }
    flush();
  }

  static void drop_waiting_for_budget(StreamState& s) { s.awaiting_budget = false; }

  // Gives back window for received bytes as far as the reservation covers them.
  void give_window(int32_t id, StreamState& s) {
    size_t n = std::min(s.unconsumed, s.reserved - std::min(s.reserved, s.granted));
    if (n == 0) return;
    nghttp2_session_consume_stream(session_, id, n);
    s.unconsumed -= n;
    s.granted += n;
    progress();
  }

  // Forgets the body: its bytes, its reservation, and the window it held.
  void drop_body(int32_t id, StreamState& s, size_t arriving) {
    std::string().swap(s.body_data);
    drop_waiting_for_budget(s);
    server_->body_budget().give(s.reserved);
    s.reserved = 0;
    nghttp2_session_consume_stream(session_, id, s.unconsumed + arriving);
    s.unconsumed = 0;
  }

  // Over the limit: the handler hears so, and the rest is read and dropped so
  // that its answer (413) can wait for the end of the request.
  void refuse_body(int32_t id, StreamState& s, size_t arriving) {
    drop_body(id, s, arriving);
    s.too_large = true;
    s.draining = true;
    s.drained = 0;
    if (s.body) s.body->complete({http::BodyStatus::TooLarge, {}, {}});
  }

  void respond(int32_t id, http::Response r) {
    if (in_flight_ > 0) --in_flight_;
    StreamState* s = find(id);
    if (closed_ || !s) return update_waiting();
    s->res = std::move(r);
    s->answered = true;
    s->answered_at = Clock::now();
    update_waiting();
    if (s->remote_closed || s->drained > limits().max_body_bytes) {
      submit(id, *s);
      return flush();
    }
    // The rest of the request is read and dropped before the answer goes, for
    // a while.
    arm_timer();
    if (s->draining) return;
    s->draining = true;
    if (s->body) s->body->complete({http::BodyStatus::Failed, {}, "answered"});
    drop_body(id, *s, 0);
    flush();
  }

  // Answers held past EARLY_ANSWER_HOLD go out; the stream's reset follows
  // them. A body that has not come whole within stall_timeout of its handler
  // asking ends its stream, as the body's deadline ends an HTTP/1.1 connection:
  // new streams keep the connection going, but none of them stays for ever.
  void end_overdue_streams() {
    const auto now = Clock::now();
    bool any = false;
    for (auto& [id, s] : streams_) {
      if (awaits_body(s) && now - s.body_wanted_at >= limits().stall_timeout) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        any = true;
      } else if (s.answered && !s.submitted && now - s.answered_at >= EARLY_ANSWER_HOLD) {
        submit(id, s);
        any = true;
      }
    }
    if (any) flush();
  }

  void submit(int32_t id, StreamState& st) {
    if (st.submitted) return;
    st.submitted = true;
    StreamState* s = &st;
    // nghttp2 copies the fields while submitting: they may point into this frame.
    std::array<char, 8> status{};
    std::array<char, 24> length{};
    const auto status_end = std::to_chars(status.data(), status.data() + status.size(), s->res.status).ptr;
    const auto length_end = std::to_chars(length.data(), length.data() + length.size(), s->res.body.size()).ptr;
    std::list<std::string> lowered;  // names given in upper case, which HTTP/2 forbids; stay put as it grows
    auto& nva = nva_;  // kept between answers for its capacity
    nva.clear();
    auto add = [&nva](std::string_view n, std::string_view v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", std::string_view(status.data(), static_cast<size_t>(status_end - status.data())));
    for (const auto& h : s->res.headers) {
      if (!is_sendable_header(h)) continue;
      const bool lower = std::none_of(h.name.begin(), h.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
      add(lower ? std::string_view(h.name) : std::string_view(lowered.emplace_back(to_lower_ascii(h.name))), h.value);
    }
    add("content-length", std::string_view(length.data(), static_cast<size_t>(length_end - length.data())));
    bool has_body = !s->res.body.empty() && s->req->method != "HEAD";
    nghttp2_data_provider provider{};
    provider.source.ptr = s;
    provider.read_callback = &Self::read_response;
    // Sent by the caller's flush: this may run inside the session's callbacks.
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), has_body ? &provider : nullptr);
  }

  // Waiting on the client unless a handler works for it: one that has not
  // answered and waits for no body, or one of a stream the client reset. A
  // client that does not take its answers is waited on whatever works.
  static bool awaits_body(const StreamState& s) {
    return s.body_wanted && !s.remote_closed && !s.too_large && !s.draining;
  }

  void update_waiting() {
    size_t running = 0, on_body = 0;
    for (const auto& [id, s] : streams_) {
      if (!s.dispatched || s.answered) continue;
      ++running;
      if (awaits_body(s)) ++on_body;
    }
    const bool orphans = in_flight_ > running;
    const bool waiting = writing_ || (!orphans && running == on_body);
    if (waiting == waiting_) return;
    waiting_ = waiting;
    slot_->set_waiting(waiting);
  }

  // --- time-outs, stop and close ----------------------------------------------

  void progress() { last_progress_ = Clock::now(); }

  // Idle (no stream, no handler at work): idle_timeout. Busy: stall_timeout
  // without a stream starting or ending or a write completing. Held answers
  // and awaited bodies wake it at their own deadlines.
  void arm_timer() {
    bool idle = streams_.empty() && in_flight_ == 0;
    auto deadline = last_progress_ + (idle ? limits().idle_timeout : limits().stall_timeout);
    for (const auto& [id, s] : streams_) {
      if (s.answered && !s.submitted) deadline = std::min(deadline, s.answered_at + EARLY_ANSWER_HOLD);
      if (awaits_body(s)) deadline = std::min(deadline, s.body_wanted_at + limits().stall_timeout);
    }
    timer_.expires_at(deadline);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->end_overdue_streams();
      if (self->closed_) return;
      bool idle_now = self->streams_.empty() && self->in_flight_ == 0;
      auto limit = idle_now ? self->limits().idle_timeout : self->limits().stall_timeout;
      if (Clock::now() - self->last_progress_ >= limit) return self->close();
      self->arm_timer();
    });
  }

 public:
  // Through the registry (bind_slot), on the session's loop.
  void on_stop() {
    if (closed_ || stopping_) return;
    stopping_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }

  void fail_bodies(const char* why) {
    for (auto& [id, s] : streams_)
      if (s.body) s.body->complete({http::BodyStatus::Failed, {}, why});
  }

  // The shares of the streams still open. Closing the library's session closes
  // no stream through on_stream_close, so this is their only way back.
  void give_back_budget() {
    for (auto& [id, s] : streams_) {
      std::string().swap(s.body_data);
      drop_waiting_for_budget(s);
      server_->body_budget().give(s.reserved);
      s.reserved = 0;
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Out of the registry now: a handler may keep this object a while longer.
    server_->remove(slot_);
    timer_.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
    fail_bodies("connection closed");
    give_back_budget();
  }
 private:


  std::shared_ptr<Server> server_;
  std::shared_ptr<ConnSlot> slot_;
  Stream stream_;
  beast::flat_buffer initial_;
  std::string peer_;
  asio::steady_timer timer_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamState> streams_;  // a node per stream: its address stays put
  size_t in_flight_ = 0;
  bool budget_wait_armed_ = false;
  std::array<char, 16 * 1024> read_buf_{};
  std::string out_;
  std::vector<nghttp2_nv> nva_;
  Clock::time_point last_progress_ = Clock::now();
  bool waiting_ = true;  // as last told to the slot
  bool writing_ = false;
  bool feeding_ = false;
  bool failing_ = false;
  bool stopping_ = false;
  bool closed_ = false;
};

}  // namespace

std::atomic<void (*)()> h2_header_field_hook{nullptr};

template <class Stream>
void start_http2(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, Stream stream, beast::flat_buffer initial,
                 std::string peer) {
  start_session<Http2Session>(std::move(server), std::move(slot), std::move(stream), std::move(initial), std::move(peer));
}

template void start_http2<PlainStream>(std::shared_ptr<Server>, std::shared_ptr<ConnSlot>, PlainStream,
                                       beast::flat_buffer, std::string);
template void start_http2<TlsStream>(std::shared_ptr<Server>, std::shared_ptr<ConnSlot>, TlsStream,
                                     beast::flat_buffer, std::string);

}  // namespace api::transport::detail
