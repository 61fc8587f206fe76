#pragma once
// The handle of one running API server, shared by the server task, the serve
// command and the desktop shell. Any thread may use it. Dropping copies does not
// stop the server.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace api::transport {

// Where a server listens: its IP address as text and its port.
struct LocalEndpoint {
  std::string ip;
  uint16_t port = 0;
};

inline constexpr std::chrono::seconds GRACEFUL_STOP_GRACE{5};

class ServerHandle {
 public:
  using Endpoint = LocalEndpoint;

  // Blocks until the server listens (its bound address) or stopped before it could
  // listen (none). Not on an I/O thread of the server's runtime.
  std::optional<Endpoint> wait_listening();

  // Stops accepting at once, lets open connections finish the requests in
  // progress without taking new ones, and closes what is still open after
  // `grace`. Returns at once; a second call changes nothing.
  void graceful_stop(std::chrono::milliseconds grace = GRACEFUL_STOP_GRACE);
  // Blocks until every connection is closed after a stop, or until `limit` has
  // passed; true when stopped.
  bool wait_stopped(std::chrono::milliseconds limit);
  bool stopped() const;

  // For the server task.
  void report_listening(Endpoint bound);
  void report_stopped();
  // Runs `stop` on graceful_stop (at once when that was already asked for).
  void on_stop_requested(std::function<void(std::chrono::milliseconds)> stop);

 private:
  enum class State { Starting, Listening, Stopped };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::optional<Endpoint> bound_;
  std::optional<std::chrono::milliseconds> stop_grace_;
  std::function<void(std::chrono::milliseconds)> stop_;
};

}  // namespace api::transport
