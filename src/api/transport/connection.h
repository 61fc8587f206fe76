#pragma once
// Shared parts of the server's translation units: the connection registry, the
// per-connection slot that the protocol sessions fill in, and the session starters.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/transport/asio_runtime.h"
#include "api/transport/body_budget.h"
#include "api/transport/listener.h"
#include "api/transport/tls_stream.h"

namespace api::transport {

// The server tasks that start_listener starts: they bind, report to the handle,
// and serve until stopped. Their end is reported through the handle only.
void run_http_listener(Runtime& runtime, boost::asio::ip::tcp::endpoint addr, std::shared_ptr<ServerHandle> handle,
                       Router router, ServerLimits limits);
// The PEM texts are the server certificate and its private key.
core::Result<void> run_https_listener(Runtime& runtime, boost::asio::ip::tcp::endpoint addr,
                                      std::shared_ptr<ServerHandle> handle, Router router, ServerLimits limits,
                                      std::string_view cert_pem, std::string_view key_pem);

}  // namespace api::transport

namespace api::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using Clock = std::chrono::steady_clock;

// What the registry knows of one connection. The session that owns the
// connection sets the two actions; both only post to the session's loop.
struct ConnSlot {
  std::mutex mu;
  std::function<void()> close_now;   // close the socket
  std::function<void()> begin_stop;  // finish the requests in progress, take no new ones
  // Waiting on the client: for a request, a body, or to take an answer. Such a
  // connection costs the server nothing but its slot, so at the cap the one that
  // has waited longest goes; one whose handler works for it stays.
  bool waiting = true;
  bool close_asked = false, stop_asked = false;  // kept for a session that binds later
  Clock::time_point waiting_since = Clock::now();
  const Clock::time_point opened = waiting_since;

  void set_waiting(bool w);
  void set_actions(std::function<void()> close, std::function<void()> stop);
  void close();
  void stop();
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Runtime& runtime, Router router, ServerLimits limits, std::shared_ptr<ServerHandle> handle,
         std::shared_ptr<asio::ssl::context> tls);
  ~Server();

  // Binds, reports to the handle and starts accepting.
  void start(tcp::endpoint addr);

  const ServerLimits& limits() const { return limits_; }
  const http::Handler& router() const { return *router_; }
  BodyBudget& body_budget() { return body_budget_; }
  bool stopping() const;
  // A session ends: its slot leaves the registry.
  void remove(const std::shared_ptr<ConnSlot>& slot);

 private:
  void accept();
  void on_accept(boost::system::error_code ec, tcp::socket socket);
  std::shared_ptr<ConnSlot> admit();
  // Takes the connection that has waited on its client longest out of the
  // registry and closes it; false when none waits.
  bool evict_longest_waiting();
  std::shared_ptr<ConnSlot> take_longest_waiting_locked();
  void serve(tcp::socket socket, std::shared_ptr<ConnSlot> slot);
  void stop(std::chrono::milliseconds grace);
  void finish_if_done();

  Runtime& runtime_;
  Router router_;
  ServerLimits limits_;
  std::shared_ptr<ServerHandle> handle_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  asio::steady_timer grace_timer_;

  BodyBudget body_budget_{limits_.body_budget_bytes};

  mutable std::mutex mu_;
  std::list<std::shared_ptr<ConnSlot>> slots_;
  bool stopping_ = false;
  bool reported_stopped_ = false;
};

std::string peer_text(const tcp::socket& socket);

// Serve one connection whose protocol is known. `initial` holds bytes already read.
template <class Stream>
void start_http1(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, Stream stream,
                 beast::flat_buffer initial, std::string peer);
template <class Stream>
void start_http2(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, Stream stream,
                 beast::flat_buffer initial, std::string peer);

// Runs for every HTTP/2 request header field that reaches a session's code
// (tests count them); null otherwise.
extern std::atomic<void (*)()> h2_header_field_hook;

}  // namespace api::transport::detail

namespace api::transport::detail {

// A body that the session delivers once: its reader may ask before or after it
// has arrived. `on_ask` runs at the first read, on the reader's thread.
class PendingBody final : public http::BodySource {
 public:
  explicit PendingBody(std::function<void()> on_ask) : on_ask_(std::move(on_ask)) {}
  void read(http::BodyCallback done) override;
  // The session's result; the first one counts.
  void complete(http::BodyResult result);
  bool completed() const;

 private:
  mutable std::mutex mu_;
  std::function<void()> on_ask_;
  http::BodyCallback done_;
  std::optional<http::BodyResult> result_;
  bool asked_ = false;
  bool completed_ = false;
};

// The body of a request that has none: complete and empty.
std::shared_ptr<http::BodySource> empty_body();

// Points the slot's actions at the session's close() and on_stop(), each run on
// the session's loop while the session lives.
template <class Session, class Executor>
void bind_slot(ConnSlot& slot, const std::shared_ptr<Session>& session, Executor ex) {
  std::weak_ptr<Session> weak = session;
  slot.set_actions(
      [weak, ex] {
        boost::asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->close();
        });
      },
      [weak, ex] {
        boost::asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->on_stop();
        });
      });
}

// The session whose router call runs on this thread, if any. An answer the
// router gives before it returns (health, a 404, a refusal) is then taken by
// the session at once instead of through its loop's queue, which saves a
// round through the I/O threads' scheduler per request.
inline thread_local const void* routing_session = nullptr;

class RoutingScope {
 public:
  explicit RoutingScope(const void* session) : previous_(routing_session) { routing_session = session; }
  ~RoutingScope() { routing_session = previous_; }
  RoutingScope(const RoutingScope&) = delete;
  RoutingScope& operator=(const RoutingScope&) = delete;

 private:
  const void* previous_;
};

// Makes a protocol session for a connection and starts it.
template <template <class> class Session, class Stream>
void start_session(std::shared_ptr<Server> server, std::shared_ptr<ConnSlot> slot, Stream stream,
                   beast::flat_buffer initial, std::string peer) {
  std::make_shared<Session<Stream>>(std::move(server), std::move(slot), std::move(stream), std::move(initial),
                                    std::move(peer))
      ->start();
}

// Whether a header may be put on the wire as given: no CR, LF or NUL (no response
// splitting), and not one that the server writes itself.
bool is_sendable_header(const http::Header& header);
std::string to_lower_ascii(std::string_view text);

}  // namespace api::transport::detail
