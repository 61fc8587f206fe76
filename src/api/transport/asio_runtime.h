#pragma once
// The runtime's event loops and pools as Asio objects: for the transport's own
// code (and its tests and benchmarks) only.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "api/transport/runtime.h"

namespace api::transport {

// One I/O thread's own event loop. Loops share nothing (no epoll set, no
// scheduler lock), so I/O threads never wait on each other.
class IoLoop : public boost::asio::io_context {
 public:
  // The loop's reactor (its epoll set, wake-up and timer descriptors) is made
  // now rather than for the first socket or timer it gets: made then, with the
  // process out of descriptors, it would throw from inside an accept.
  IoLoop() : boost::asio::io_context(1) { boost::asio::use_service<boost::asio::detail::reactor>(*this); }
  // Drops every handler and pending operation, keeping the loop's services,
  // so that sockets and timers of other loops that those handlers own can
  // still be closed.
  using boost::asio::execution_context::shutdown;
};

// The I/O threads' loops. A socket owned by a handler of one loop may be
// registered with another, so every loop drops its handlers before any loop
// goes.
class IoLoops {
 public:
  explicit IoLoops(unsigned count);
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  size_t size() const { return loops_.size(); }
  IoLoop& operator[](size_t i) { return *loops_[i]; }
  // The loop for the next connection: round-robin.
  IoLoop& next();
  // The loop running on this thread, when it is one of these.
  IoLoop* here() const;

 private:
  std::vector<std::unique_ptr<IoLoop>> loops_;
  std::atomic<size_t> next_{0};
};

struct Runtime::Loop {
  Loop(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads, unsigned wait_threads);

  // The listener's own work (binding, accepting, the stop) runs on the first.
  boost::asio::io_context& io() { return ios[0]; }

  // First, so that the pools drop their queued tasks (which may own
  // connections) while the loops still stand.
  IoLoops ios;
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool handlers;
  boost::asio::thread_pool waits;
  const unsigned wait_threads;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

}  // namespace api::transport
