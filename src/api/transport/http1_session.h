#pragma once
// HTTP/1.1 connections (Boost.Beast): one request at a time, kept alive while
// each request's body was read whole and nothing asks to close.
//
// A body is read only once the server's body budget has room for all of it (its
// declared length, or the body limit when it comes in chunks); until then it
// stays in the client's socket buffers, and the request waits, bounded by the
// router's time-out. The share goes back as soon as the body is dropped, and
// otherwise once the request has its answer or the connection ends.
//
// The session is a template over the stream; the plain and the TLS forms are
// instantiated in separate files (transport_http1.cpp, transport_http1_tls.cpp)
// because each is a large amount of Beast code to compile.
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>

#include "api/transport/connection.h"

namespace api::transport::detail {

namespace bhttp = beast::http;

// How long a closing connection keeps reading what the client still sends, so
// that the answer is not lost to a reset, and how much of it.
inline constexpr std::chrono::seconds LINGER_TIME{2};
inline constexpr size_t LINGER_BYTES = 8 * 1024 * 1024;
// Bytes asked for per read of a request head.
inline constexpr size_t HEAD_READ_BYTES = 4 * 1024;

// What a request's Transfer-Encoding (all its field lines, joined by ", ")
// leaves to do. The body's end is clear only when "chunked" comes last and only
// once; anything else would let a front end and this server disagree on where
// the body ends (400). A clear frame with a coding before "chunked" (gzip,
// deflate...) would hand the handler bytes nobody decoded: this server decodes
// none of them (501).
enum class TransferCodings { Chunked, Unclear, NotDecoded };

inline TransferCodings classify_transfer_codings(std::string_view codings) {
  size_t chunked = 0, others = 0;
  std::string_view last;
  while (!codings.empty()) {
    auto comma = codings.find(',');
    auto item = codings.substr(0, comma);
    codings.remove_prefix(comma == std::string_view::npos ? codings.size() : comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    last = item;
    if (beast::iequals(item, "chunked")) ++chunked;
    else ++others;
  }
  if (chunked != 1 || !beast::iequals(last, "chunked")) return TransferCodings::Unclear;
  return others == 0 ? TransferCodings::Chunked : TransferCodings::NotDecoded;
}

// A head line ended by LF alone: the parser would wait for a CRLF that never comes.
inline bool has_bare_lf(std::string_view head) {
  for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1))
    if (i == 0 || head[i - 1] != '\r') return true;
  return false;
}

inline std::string authority_of(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos) return {};
  auto rest = target.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // Drop user information.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
  using Self = Http1Session<Stream>;

 public:
  Http1Session(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, Stream stream,
               beast::flat_buffer buffer, std::string peer)
      : server_(std::move(server)), slot_(std::move(slot)), stream_(std::move(stream)), buffer_(std::move(buffer)),
        peer_(std::move(peer)) {}

  ~Http1Session() {
    if (body_) body_->complete({http::BodyStatus::Failed, {}, "connection closed"});
    give_back_budget(0);
    server_->remove(slot_);
  }

  void start() {
    bind_slot(*slot_, this->shared_from_this(), stream_.get_executor());
    read_head();
  }

 private:
  // Holds the session: while a handler works, no socket operation does.
  struct Sink final : http::Responder::Sink {
    std::shared_ptr<Self> session;
    uint64_t request_no;
    Sink(std::shared_ptr<Self> s, uint64_t n) : session(std::move(s)), request_no(n) {}
    void deliver(http::Response response) override {
      if (routing_session == session.get()) return session->respond(request_no, std::move(response));
      auto ex = session->stream_.get_executor();
      asio::post(ex, [s = std::move(session), n = request_no, r = std::move(response)]() mutable {
        s->respond(n, std::move(r));
      });
    }
  };

  PlainStream& lowest() { return beast::get_lowest_layer(stream_); }
  const ServerLimits& limits() const { return server_->limits(); }

  void read_head() {
    if (stopping_ || closed_) return close();
    awaiting_head_ = true;
    set_waiting(true);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits().max_header_bytes));
    // The body's length is judged when the handler reads it, so that a request
    // with a long body still gets the router's answer (403, 404...) first.
    parser_->body_limit(boost::none);
    lowest().expires_after(limits().idle_timeout);
    parse_head();
  }

  // Parses what the buffer holds of the head; reads more while it is not whole.
  void parse_head() {
    auto pending = [this] { return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()); };
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser_->is_header_done()) return on_head({});
      if (!ec && used > 0) return parse_head();
      if (ec && ec != bhttp::error::need_more) return on_head(ec);
      if (has_bare_lf(pending())) return on_head(bhttp::error::bad_line_ending);
    }
    stream_.async_read_some(buffer_.prepare(HEAD_READ_BYTES),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->on_head(ec);
                              self->buffer_.commit(n);
                              self->parse_head();
                            });
  }

  // The head went over the size limit: blame the request-target when the
  // request line alone takes half of it.
  unsigned head_too_large_status() const {
    // The parser takes the head line by line: the request line may be gone already.
    size_t line = parser_->get().target().size();
    if (line == 0) {
      std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      line = std::min(pending.find('\n'), pending.size());
    }
    return line > limits().max_header_bytes / 2 ? 414 : 431;
  }

  void on_head(beast::error_code ec) {
    if (closed_) return;
    awaiting_head_ = false;
    lowest().expires_never();
    if (ec) {
      bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (!parse_error) return close();  // closed, reset, timed out or stopped
      return reply_and_close(ec == bhttp::error::header_limit ? head_too_large_status() : 400);
    }
    set_waiting(false);
    auto& msg = parser_->get();
    size_t count = std::distance(msg.begin(), msg.end());
    if (count > limits().max_header_count) return reply_and_close(431);
    if (unsigned refusal = framing_refusal(msg)) return reply_and_close(refusal);

    auto req = std::make_shared<http::Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->authority = authority_of(req->target);
    req->headers.reserve(count);
    for (const auto& field : msg) req->headers.push_back({to_lower_ascii(field.name_string()), std::string(field.value())});
    req->protocol = http::Protocol::Http1;
    req->secure = !std::is_same_v<Stream, PlainStream>;
    req->peer = peer_;
    head_method_ = msg.method() == bhttp::verb::head;
    keep_alive_ = msg.keep_alive();
    expect_continue_ = beast::iequals(msg[bhttp::field::expect], "100-continue");
    declared_too_large_ = msg.has_content_length() && parser_->content_length() &&
                          *parser_->content_length() > limits().max_body_bytes;

    ++request_no_;
    responded_ = false;
    body_reading_ = false;
    if (parser_->is_done()) {
      body_.reset();  // none to read
      req->body = empty_body();
    } else {
      std::weak_ptr<Self> weak = this->shared_from_this();
      auto ex = stream_.get_executor();
      body_ = std::make_shared<PendingBody>([weak, ex] {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->read_body();
        });
      });
      req->body = body_;
    }
    http::Responder responder(std::make_shared<Sink>(this->shared_from_this(), request_no_));
    RoutingScope routing(this);
    server_->router()(std::move(req), std::move(responder));
  }

  // 0 when every reader of the head agrees on the body's length and the body
  // needs no decoding: no Transfer-Encoding, or a single final "chunked" alone,
  // without a Content-Length beside it. Otherwise the status that refuses it.
  static unsigned framing_refusal(const bhttp::request<bhttp::string_body>& msg) {
    std::string codings;
    bool any = false;
    for (const auto& field : msg) {
      if (field.name() != bhttp::field::transfer_encoding) continue;
      if (any) codings += ", ";
      codings += field.value();
      any = true;
    }
    if (!any) return 0;
    if (msg.version() < 11 || msg.count(bhttp::field::content_length) != 0) return 400;
    switch (classify_transfer_codings(codings)) {
      case TransferCodings::Chunked: return 0;
      case TransferCodings::Unclear: return 400;
      case TransferCodings::NotDecoded: return 501;
    }
    return 400;
  }

  void read_body() {
    if (closed_ || !body_ || body_->completed() || body_reading_ || awaiting_budget_) return;
    // Answered already (a time-out): the body would only be dropped.
    if (responded_) return body_->complete({http::BodyStatus::Failed, {}, "answered"});
    if (declared_too_large_) return body_->complete({http::BodyStatus::TooLarge, {}, {}});
    // The handler waits for the client's body, or for room in the budget that
    // other clients' bodies hold: either way no work of ours keeps it.
    set_waiting(true);
    if (!take_budget()) return;
    body_reading_ = true;
    if (expect_continue_ && !responded_) {
      continue_res_.emplace(bhttp::status::continue_, parser_->get().version());
      write_continue();
    }
    parser_->body_limit(limits().max_body_bytes);
    lowest().expires_after(limits().stall_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this(), n = request_no_](beast::error_code ec, size_t) {
                        self->on_body(ec, n);
                      });
  }

  // The body's whole share, or a wait for the budget's next give-back.
  bool take_budget() {
    const size_t need = parser_->content_length().value_or(limits().max_body_bytes);
    std::weak_ptr<Self> weak = this->shared_from_this();
    auto wake = [weak, ex = stream_.get_executor(), n = request_no_] {
      asio::post(ex, [weak, n] {
        if (auto self = weak.lock()) self->on_budget_given(n);
      });
    };
    if (!server_->body_budget().take_or_wait(need, std::move(wake))) {
      awaiting_budget_ = true;
      return false;
    }
    reserved_ = need;
    return true;
  }

  void on_budget_given(uint64_t request_no) {
    if (!awaiting_budget_ || request_no != request_no_) return;
    awaiting_budget_ = false;
    read_body();
  }

  // The slot takes a lock per change; a request passes "waiting" twice
  // (answered, then reading the next head), so only changes go to it.
  void set_waiting(bool waiting) {
    if (waiting == waiting_) return;
    waiting_ = waiting;
    slot_->set_waiting(waiting);
  }

  // Keeps `keep` bytes of the share and gives back the rest.
  void give_back_budget(size_t keep) {
    if (reserved_ <= keep) return;
    server_->body_budget().give(reserved_ - keep);
    reserved_ = keep;
  }

  void write_continue() {
    writing_ = true;
    bhttp::async_write(stream_, *continue_res_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      if (self->res_) self->write_response();
    });
  }

  void on_body(beast::error_code ec, uint64_t request_no) {
    body_reading_ = false;
    auto& data = parser_->get().body();
    if (!ec && !responded_) {
      give_back_budget(data.size());
    } else {
      // Nobody takes these bytes.
      std::string().swap(data);
      give_back_budget(0);
    }
    if (request_no != request_no_ || !body_) return;
    if (!responded_) set_waiting(false);  // the handler has its body and works on
    if (!ec && responded_) {
      body_->complete({http::BodyStatus::Failed, {}, "answered"});
    } else if (!ec) {
      body_ok_ = true;
      body_->complete({http::BodyStatus::Complete, std::move(parser_->get().body()), {}});
    } else if (ec == bhttp::error::body_limit) {
      body_->complete({http::BodyStatus::TooLarge, {}, {}});
    } else {
      body_->complete({http::BodyStatus::Failed, {}, ec.message()});
    }
  }

  void respond(uint64_t request_no, http::Response r) {
    if (closed_ || request_no != request_no_ || responded_) return;
    responded_ = true;
    awaiting_budget_ = false;
    // The handler is done with the body; a read still running keeps its share until it ends.
    if (!body_reading_) give_back_budget(0);
    // From here the client has to take the answer (and send the next request).
    set_waiting(true);
    bool body_consumed = body_ ? body_->completed() && (parser_->is_done() || body_ok_) : parser_->is_done();
    bool keep = keep_alive_ && body_consumed && !stopping_ && !body_reading_;
    res_.emplace();
    res_->version(11);
    res_->result(r.status);
    for (auto& h : r.headers)
      if (is_sendable_header(h)) res_->insert(h.name, h.value);
    res_->keep_alive(keep);
    if (head_method_) {
      res_->content_length(r.body.size());
    } else {
      res_->body() = std::move(r.body);
      res_->prepare_payload();
    }
    if (!writing_) write_response();
  }

  void write_response() {
    writing_ = true;
    lowest().expires_after(limits().stall_timeout);
    bool keep = res_->keep_alive();
    bhttp::async_write(stream_, *res_, [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->res_.reset();
      if (ec) return self->close();
      // A body read still running (the answer came first) holds the read side.
      if (!keep) return self->body_reading_ ? self->close() : self->linger();
      self->body_.reset();
      self->body_ok_ = false;
      self->read_head();
    });
  }

  // An answer that the server gives without the router (a head it cannot read).
  void reply_and_close(unsigned status) {
    keep_alive_ = false;
    responded_ = false;
    ++request_no_;
    http::Response r;
    r.status = static_cast<uint16_t>(status);
    head_method_ = false;
    respond(request_no_, std::move(r));
  }

  // Sends FIN, then reads and drops what the client still sends for a moment, so
  // that an answer given before the body was read reaches the client.
  void linger() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    lowest().expires_after(LINGER_TIME);
    drain();
  }

  void drain() {
    lowest().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > LINGER_BYTES) return self->close();
      self->drain();
    });
  }

 public:
  // Through the registry (bind_slot), on the session's loop.
  void on_stop() {
    stopping_ = true;
    // Waiting for a request (also after earlier ones on this connection): nothing
    // is in progress, so go now. Otherwise the answer in progress ends it.
    if (awaiting_head_ && !writing_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Out of the registry now: a handler may keep this object a while longer.
    server_->remove(slot_);
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
    if (body_) body_->complete({http::BodyStatus::Failed, {}, "connection closed"});
    give_back_budget(0);
  }
 private:


  std::shared_ptr<Server> server_;
  std::shared_ptr<ConnSlot> slot_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::string peer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_res_;
  std::shared_ptr<PendingBody> body_;
  std::array<char, 16 * 1024> scratch_{};
  size_t drained_ = 0;
  uint64_t request_no_ = 0;
  size_t reserved_ = 0;  // taken from the server's body budget
  bool awaiting_budget_ = false;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool declared_too_large_ = false;
  bool head_method_ = false;
  bool body_reading_ = false;
  bool body_ok_ = false;
  bool responded_ = false;
  bool writing_ = false;
  bool awaiting_head_ = false;
  bool waiting_ = true;  // as last told to the slot, which starts out waiting
  bool stopping_ = false;
  bool closed_ = false;
};

template <class Stream>
void start_http1(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, Stream stream, beast::flat_buffer initial,
                 std::string peer) {
  start_session<Http1Session>(std::move(server), std::move(slot), std::move(stream), std::move(initial), std::move(peer));
}

}  // namespace api::transport::detail
