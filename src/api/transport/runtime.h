#pragma once
// The agent's asynchronous runtime: a fixed set of I/O threads running one
// io_context (sockets, timers, the router's non-blocking work), a bounded pool
// for scans (sized to what the scan gate admits), and a small pool for the
// request handlers' short blocking work (store calls, pairing, console requests,
// the show-window signal), so that a queue of scans never delays them. A
// report waits up to 45 s for the console and open-app up to 2 s for a window,
// so there are enough threads that a few of those leave the rest of the API free.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace api {

class Runtime {
 public:
  // At least one thread of each.
  Runtime(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads = 8);
  // Stops the io_context and joins every thread; work not yet run is dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& handlers() { return handlers_; }
  // True on one of the I/O threads (where nothing may block).
  bool on_io_thread();
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool handlers_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// How long the agent waits for its runtime to end when it stops.
inline constexpr std::chrono::seconds RUNTIME_STOP_LIMIT{5};

// Ends the runtime on a thread of its own and waits at most `limit` for it;
// true when it ended. Each pool thread finishes the task it is running, and a
// report can wait 45 s on the console: on false such a task still runs, the
// runtime is left to that thread, and the caller ends the process without
// running destructors under it.
bool drop_within(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit);

}  // namespace api
