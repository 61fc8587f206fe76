#pragma once
// Requests and answers as the API's router sees them, apart from sockets, TLS and
// HTTP/1.1 or HTTP/2 framing.
//
// The server calls the Handler on one of its I/O threads as soon as a request's
// head has arrived; the handler must not block there. It answers through the
// Responder, from any thread and at any later time, so blocking work goes to the
// runtime's blocking pool (Runtime::post_blocking) and answers from there. The body
// arrives separately: Request::read_body asks for it, and only then does the server
// read it (and send "100 Continue" to a client that waits for one). A body over
// the server's limit is not buffered past the limit; read_body reports it as
// TooLarge and the handler decides the answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace api::http {

enum class Protocol : uint8_t {
  Http1,  // HTTP/1.1 (or 1.0)
  Http2,  // HTTP/2, over TLS by ALPN "h2" or over plain TCP with prior knowledge
};

struct Header {
  std::string name;   // lower case
  std::string value;  // the bytes as received
};

enum class BodyStatus : uint8_t {
  Complete,  // data holds the whole body
  TooLarge,  // the body is longer than the server's body limit; data is empty
  Failed,    // the body could not be read (connection closed or reset, time-out); see error
};

struct BodyResult {
  BodyStatus status = BodyStatus::Complete;
  std::string data;
  std::string error;
};

using BodyCallback = std::function<void(BodyResult)>;

// Where a request's body comes from. The server's sources deliver the body once;
// a second read gets Failed.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Calls `done` once with the body, on a server thread or, when the body is
  // already there, before returning.
  virtual void read(BodyCallback done) = 0;
};

struct Request {
  std::string method;
  // The request target as sent: origin form ("/v1/scan?x=1"), absolute form, or
  // the :path of an HTTP/2 request.
  std::string target;
  // The host and port of an absolute-form target or the :authority of an HTTP/2
  // request; empty otherwise. The "host" header, if any, stays in headers.
  std::string authority;
  std::vector<Header> headers;  // in the order received
  Protocol protocol = Protocol::Http1;
  bool secure = false;  // received over TLS
  std::string peer;     // "127.0.0.1:54321"
  std::shared_ptr<BodySource> body;

  // The value of the first header of that name (give it in lower case), or null.
  const std::string* header(std::string_view lower_name) const;
  // The path of the target: up to "?" or "#", and for an absolute-form target
  // without its scheme and authority ("/" when it has no path).
  std::string_view path() const;
  void read_body(BodyCallback done) const;
};

struct Response {
  uint16_t status = 200;
  // The server adds "content-length" and, on HTTP/1.1, "connection" when it closes
  // the connection; give neither here. Names in any case (sent lower case on HTTP/2).
  std::vector<Header> headers;
  std::string body;
};

// Sends the answer to one request. Copies share one slot: the first send wins and
// later ones are ignored (a time-out and a late handler may race). When the last
// copy goes away without a send, the client gets 500 with an empty body.
class Responder {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void deliver(Response response) = 0;
  };

  explicit Responder(std::shared_ptr<Sink> sink);
  // Gives true when this call's answer is the one sent.
  bool send(Response response) const;
  bool sent() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

using Handler = std::function<void(std::shared_ptr<const Request>, Responder)>;

}  // namespace api::http
