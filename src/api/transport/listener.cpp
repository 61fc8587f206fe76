// The listener: binding, accepting, the connection cap, protocol choice per
// connection, and the graceful stop.
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/string.hpp>

#include <fcntl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "api/transport/tls.h"
#include "api/transport/connection.h"

namespace api::transport {

namespace detail {

namespace {

// The client preface that opens every HTTP/2 connection (RFC 9113, 3.4).
constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Transient accept failures (out of descriptors, memory) are retried after this.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
// After a connection was closed to free a descriptor: time for its close to run.
constexpr std::chrono::milliseconds EVICTED_RETRY{5};
// How long a new connection has to send its first request before it is among
// the first to go at the cap.
constexpr std::chrono::seconds NEW_CONNECTION_GRACE{1};

// Reads from a plain connection until the first bytes show HTTP/2 or not, then
// hands the stream to the protocol session.
class PlainPrelude : public std::enable_shared_from_this<PlainPrelude> {
 public:
  PlainPrelude(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, tcp::socket socket)
      : server_(std::move(server)), slot_(std::move(slot)), stream_(std::move(socket)),
        peer_(peer_text(stream_.socket())) {}

  void start() {
    bind_slot(*slot_, shared_from_this(), stream_.get_executor());
    read();
  }
  void close() { stream_.close(); }
  void on_stop() { close(); }

  ~PlainPrelude() {
    if (!handed_over_) server_->remove(slot_);
  }

 private:
  void read() {
    stream_.expires_after(server_->limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(H2_PREFACE.size() - buffer_.size()),
                            [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); });
  }

  void on_read(beast::error_code ec, size_t n) {
    if (ec) return;  // closed, timed out or stopped: the slot goes with this object
    buffer_.commit(n);
    std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    bool h2_so_far = H2_PREFACE.substr(0, got.size()) == got;
    if (h2_so_far && got.size() < H2_PREFACE.size()) return read();
    handed_over_ = true;
    stream_.expires_never();
    if (h2_so_far) {
      start_http2(server_, slot_, std::move(stream_), std::move(buffer_), std::move(peer_));
    } else {
      start_http1(server_, slot_, std::move(stream_), std::move(buffer_), std::move(peer_));
    }
  }

  std::shared_ptr<Server> server_;
  std::shared_ptr<ConnSlot> slot_;
  PlainStream stream_;
  beast::flat_buffer buffer_;
  std::string peer_;
  bool handed_over_ = false;
};

// Runs the TLS handshake, then chooses the protocol by ALPN.
class TlsPrelude : public std::enable_shared_from_this<TlsPrelude> {
 public:
  TlsPrelude(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, tcp::socket socket,
             asio::ssl::context& ctx)
      : server_(std::move(server)), slot_(std::move(slot)), peer_(peer_text(socket)),
        stream_(PlainStream(std::move(socket)), ctx) {}

  void start() {
    bind_slot(*slot_, shared_from_this(), stream_.get_executor());
    beast::get_lowest_layer(stream_).expires_after(server_->limits().handshake_timeout);
    stream_.async_handshake([self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
  }

  void close() { beast::get_lowest_layer(stream_).close(); }
  void on_stop() { close(); }

  ~TlsPrelude() {
    if (!handed_over_) server_->remove(slot_);
  }

 private:
  void on_handshake(beast::error_code ec) {
    if (ec) return;
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    bool h2 = len == 2 && proto[0] == 'h' && proto[1] == '2';
    handed_over_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    if (h2) {
      start_http2(server_, slot_, std::move(stream_), beast::flat_buffer(), std::move(peer_));
    } else {
      start_http1(server_, slot_, std::move(stream_), beast::flat_buffer(), std::move(peer_));
    }
  }

  std::shared_ptr<Server> server_;
  std::shared_ptr<ConnSlot> slot_;
  std::string peer_;
  TlsStream stream_;
  bool handed_over_ = false;
};

// Server preference: "h2", then "http/1.1"; a client that offers neither gets
// no ALPN answer and speaks HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

core::Result<std::shared_ptr<asio::ssl::context>> make_tls_context(std::string_view cert_pem,
                                                                   std::string_view key_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                   ec);
  if (ec) return core::Error(core::ErrorKind::Internal, ec.message()).context("TLS options");
  // TLS 1.2: forward-secret AEAD suites only (no CBC, no SHA-1 MAC). TLS 1.3
  // has nothing else.
  if (SSL_CTX_set_cipher_list(ctx->native_handle(),
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    return core::Error(core::ErrorKind::Internal, "no cipher suite left").context("TLS options");
  ctx->use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return core::Error(core::ErrorKind::Corrupt, ec.message()).context("TLS server certificate");
  ctx->use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, ec);
  if (ec) return core::Error(core::ErrorKind::Corrupt, ec.message()).context("TLS private key");
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return core::Error(core::ErrorKind::Corrupt, "the key does not match the certificate")
        .context("TLS private key");
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), select_alpn, nullptr);
  return ctx;
}

// Sockets must not outlive a stop in a child process that inherited them: a
// listening socket held by a child keeps taking connections.
void close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

void ConnSlot::set_waiting(bool w) {
  std::lock_guard lock(mu);
  if (w && !waiting) waiting_since = Clock::now();
  waiting = w;
}

void ConnSlot::set_actions(std::function<void()> close, std::function<void()> stop) {
  std::function<void()> asked;
  {
    std::lock_guard lock(mu);
    close_now = std::move(close);
    begin_stop = std::move(stop);
    if (close_asked) asked = close_now;
    else if (stop_asked) asked = begin_stop;
  }
  // Asked before this session took the connection (it starts on its loop
  // after the accept, or takes over from the protocol prelude).
  if (asked) asked();
}

void ConnSlot::close() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu);
    close_asked = true;
    f = close_now;
  }
  if (f) f();
}

void ConnSlot::stop() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu);
    stop_asked = true;
    f = begin_stop;
  }
  if (f) f();
}

std::shared_ptr<http::BodySource> empty_body() {
  class Empty final : public http::BodySource {
   public:
    void read(http::BodyCallback done) override {
      if (read_.exchange(true)) return done({http::BodyStatus::Failed, {}, "body already read"});
      done({http::BodyStatus::Complete, {}, {}});
    }

   private:
    std::atomic<bool> read_{false};
  };
  return std::make_shared<Empty>();
}

void PendingBody::read(http::BodyCallback done) {
  std::optional<http::BodyResult> now;
  std::function<void()> ask;
  {
    std::lock_guard lock(mu_);
    if (asked_) {
      now = http::BodyResult{http::BodyStatus::Failed, {}, "body already read"};
    } else {
      asked_ = true;
      if (result_) {
        now = std::move(*result_);
        result_.reset();
      } else {
        done_ = std::move(done);
        ask = std::move(on_ask_);
      }
    }
  }
  if (now) return done(std::move(*now));
  if (ask) ask();
}

void PendingBody::complete(http::BodyResult result) {
  http::BodyCallback done;
  {
    std::lock_guard lock(mu_);
    if (completed_) return;
    completed_ = true;
    on_ask_ = nullptr;
    if (done_) {
      done = std::move(done_);
    } else {
      result_ = std::move(result);
      return;
    }
  }
  done(std::move(result));
}

bool PendingBody::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

bool is_sendable_header(const http::Header& header) {
  // A plain loop: find_first_of would search the set once per character.
  auto clean = [](std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  };
  if (header.name.empty() || !clean(header.name) || !clean(header.value)) return false;
  if (header.name[0] == ':') return false;
  static constexpr std::string_view OWN[] = {"content-length", "connection", "transfer-encoding",
                                             "keep-alive",     "upgrade",    "proxy-connection"};
  return std::none_of(std::begin(OWN), std::end(OWN), [&](std::string_view own) { return beast::iequals(header.name, own); });
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Server::Server(Runtime& runtime, Router router, ServerLimits limits, std::shared_ptr<ServerHandle> handle,
               std::shared_ptr<asio::ssl::context> tls)
    : runtime_(runtime), router_(std::move(router)), limits_(limits), handle_(std::move(handle)),
      tls_(std::move(tls)), strand_(asio::make_strand(runtime.loop().io())), acceptor_(strand_), retry_timer_(strand_),
      grace_timer_(strand_) {}

Server::~Server() { handle_->report_stopped(); }

void Server::start(tcp::endpoint addr) {
  boost::system::error_code ec;
  acceptor_.open(addr.protocol(), ec);
  if (!ec) close_on_exec(acceptor_.native_handle());
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(addr, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor_.local_endpoint(ec);
  if (ec) {
    std::lock_guard lock(mu_);
    reported_stopped_ = true;
    handle_->report_stopped();
    return;
  }
  std::weak_ptr<Server> weak = shared_from_this();
  handle_->on_stop_requested([weak](std::chrono::milliseconds grace) {
    if (auto s = weak.lock()) s->stop(grace);
  });
  handle_->report_listening(LocalEndpoint{bound.address().to_string(), bound.port()});
  accept();
}

bool Server::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Server::accept() {
  // A loop runs on one thread, so its own executor keeps a connection's
  // handlers in order without a strand.
  acceptor_.async_accept(runtime_.loop().ios.next().get_executor(),
                         [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                           self->on_accept(ec, std::move(socket));
                         });
}

void Server::on_accept(boost::system::error_code ec, tcp::socket socket) {
  if (stopping() || !acceptor_.is_open()) return;
  if (ec) {
    // A failed accept (out of descriptors, a connection reset before it was
    // taken) must not end the API: try again shortly. Out of descriptors, the
    // connections that hold them could keep every accept failing, so one that
    // waits on its client makes room first.
    const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                    (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
    const bool evicted = out_of_descriptors && evict_longest_waiting();
    retry_timer_.expires_after(evicted ? EVICTED_RETRY : ACCEPT_RETRY);
    retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (!wait_ec) self->accept();
    });
    return;
  }
  close_on_exec(socket.native_handle());
  if (auto slot = admit()) {
    socket.set_option(tcp::no_delay(true), ec);
    // The session starts on its connection's loop: its first read and timer
    // must not be set up here while that loop already runs their handlers.
    auto ex = socket.get_executor();
    asio::post(ex, [self = shared_from_this(), socket = std::move(socket), slot = std::move(slot)]() mutable {
      self->serve(std::move(socket), std::move(slot));
    });
  } else {
    socket.close(ec);
  }
  accept();
}

std::shared_ptr<ConnSlot> Server::take_longest_waiting_locked() {
  // A connection that pipelines requests waits anew after every answer, so
  // under such clients the longest wait can be a new client's, between its
  // accept and its first request: connections past NEW_CONNECTION_GRACE go first.
  const auto settled = Clock::now() - NEW_CONNECTION_GRACE;
  auto oldest = slots_.end(), oldest_settled = slots_.end();
  auto oldest_since = Clock::time_point::max(), oldest_settled_since = Clock::time_point::max();
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    std::lock_guard slot_lock((*it)->mu);
    if (!(*it)->waiting) continue;
    const auto since = (*it)->waiting_since;
    if (since < oldest_since) {
      oldest = it;
      oldest_since = since;
    }
    if ((*it)->opened <= settled && since < oldest_settled_since) {
      oldest_settled = it;
      oldest_settled_since = since;
    }
  }
  if (oldest_settled != slots_.end()) oldest = oldest_settled;
  if (oldest == slots_.end()) return nullptr;
  auto evict = *oldest;
  // Out of the count at once; its session removes nothing when it ends.
  slots_.erase(oldest);
  std::lock_guard slot_lock(evict->mu);
  evict->waiting = false;
  return evict;
}

bool Server::evict_longest_waiting() {
  std::shared_ptr<ConnSlot> evict;
  {
    std::lock_guard lock(mu_);
    evict = take_longest_waiting_locked();
  }
  if (evict) evict->close();
  return evict != nullptr;
}

std::shared_ptr<ConnSlot> Server::admit() {
  std::shared_ptr<ConnSlot> evict;
  std::shared_ptr<ConnSlot> slot;
  {
    std::lock_guard lock(mu_);
    if (slots_.size() >= limits_.max_open_connections) {
      evict = take_longest_waiting_locked();
      if (!evict) return nullptr;
    }
    slot = std::make_shared<ConnSlot>();
    slots_.push_back(slot);
  }
  if (evict) evict->close();
  return slot;
}

void Server::serve(tcp::socket socket, std::shared_ptr<ConnSlot> slot) {
  if (tls_) {
    std::make_shared<TlsPrelude>(shared_from_this(), std::move(slot), std::move(socket), *tls_)->start();
  } else {
    std::make_shared<PlainPrelude>(shared_from_this(), std::move(slot), std::move(socket))->start();
  }
}

void Server::remove(const std::shared_ptr<ConnSlot>& slot) {
  {
    std::lock_guard lock(mu_);
    slots_.remove(slot);
  }
  finish_if_done();
}

void Server::stop(std::chrono::milliseconds grace) {
  asio::post(strand_, [self = shared_from_this(), grace] {
    std::vector<std::shared_ptr<ConnSlot>> open;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopping_) return;
      self->stopping_ = true;
      open.assign(self->slots_.begin(), self->slots_.end());
    }
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->retry_timer_.cancel();
    for (auto& slot : open) slot->stop();
    self->grace_timer_.expires_after(grace);
    self->grace_timer_.async_wait([self](boost::system::error_code wait_ec) {
      if (wait_ec) return;
      std::vector<std::shared_ptr<ConnSlot>> left;
      {
        std::lock_guard lock(self->mu_);
        left.assign(self->slots_.begin(), self->slots_.end());
      }
      for (auto& slot : left) slot->close();
    });
    self->finish_if_done();
  });
}

void Server::finish_if_done() {
  {
    std::lock_guard lock(mu_);
    if (!stopping_ || !slots_.empty() || reported_stopped_) return;
    reported_stopped_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] { self->grace_timer_.cancel(); });
  handle_->report_stopped();
}

}  // namespace detail

namespace {

// Descriptors kept for everything but the connections. The idle agent holds
// about 40 with eight I/O loops (store, model cache, log, lock, standard
// streams, signal pipe, the listener, and three per loop); the console link,
// a scan, the desktop shell and a connection that replaces an evicted one at
// the cap take a few more for a while.
constexpr uint64_t DESCRIPTOR_RESERVE = 64;
// Under a tiny limit the server still takes this many; an accept that then
// fails for want of descriptors makes room by closing a waiting connection.
constexpr size_t MIN_CONNECTION_CAP = 16;

boost::asio::ip::tcp::endpoint loopback(uint16_t port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

}  // namespace

size_t connection_cap_for(uint64_t open_file_limit) {
  const size_t normal = ServerLimits{}.max_open_connections;
  if (open_file_limit < DESCRIPTOR_RESERVE + MIN_CONNECTION_CAP) return MIN_CONNECTION_CAP;
  return static_cast<size_t>(std::min<uint64_t>(normal, open_file_limit - DESCRIPTOR_RESERVE));
}

void run_http_listener(Runtime& runtime, boost::asio::ip::tcp::endpoint addr, std::shared_ptr<ServerHandle> handle,
                       Router router, ServerLimits limits) {
  auto server = std::make_shared<detail::Server>(runtime, std::move(router), limits, std::move(handle), nullptr);
  boost::asio::post(runtime.loop().io(), [server, addr] { server->start(addr); });
}

core::Result<void> run_https_listener(Runtime& runtime, boost::asio::ip::tcp::endpoint addr,
                                      std::shared_ptr<ServerHandle> handle, Router router, ServerLimits limits,
                                      std::string_view cert_pem, std::string_view key_pem) {
  auto ctx = HALVESTA_TRY(detail::make_tls_context(cert_pem, key_pem));
  auto server =
      std::make_shared<detail::Server>(runtime, std::move(router), limits, std::move(handle), std::move(ctx));
  boost::asio::post(runtime.loop().io(), [server, addr] { server->start(addr); });
  return {};
}

core::Result<ApiListener> start_listener(Runtime& runtime, const std::optional<std::filesystem::path>& tls_dir,
                                         uint16_t port, Router router, const ServerLimits& limits) {
  // The wait below would hold the thread that has to report the listening.
  if (runtime.on_io_thread())
    return core::Error(core::ErrorKind::Internal, "start_listener called on an I/O thread of the runtime");
  auto addr = loopback(port);
  auto handle = std::make_shared<ServerHandle>();
  std::string_view scheme = "http";
  if (!tls_dir) {
    run_http_listener(runtime, addr, handle, std::move(router), limits);
  } else {
    // OpenSSL 3 loads its default provider on first use; nothing to install.
    auto material = HALVESTA_TRY(tls::ensure_local_tls(*tls_dir), "local CA");
    HALVESTA_TRY(run_https_listener(runtime, addr, handle, std::move(router), limits, material.server_cert_pem,
                                                   material.server_key_pem));
    scheme = "https";
  }
  auto bound = handle->wait_listening();
  if (!bound)
    return core::Error(core::ErrorKind::Unavailable,
                       "server stopped before listening on 127.0.0.1:" + std::to_string(port));
  return ApiListener{*bound, scheme, std::move(handle)};
}

}  // namespace api::transport
