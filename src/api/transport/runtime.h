#pragma once
// The agent's asynchronous runtime: a fixed set of I/O threads, each running
// its own event loop (sockets, timers, the router's non-blocking work), a
// bounded pool for scans (sized to what the scan gate admits), and a small pool
// for the request handlers' short blocking work (store calls, pairing, the
// bearer lookup), so that a queue of scans never delays them, and a small pool
// for the waits that last seconds (a report waits up to 45 s for the console,
// open-app up to 2 s for a window), so that those never hold the handler pool.
// The router bounds what it queues on the wait pool.
//
// The event loops themselves stay inside the transport
// (api/transport/asio_runtime.h); others post tasks and start timers through
// this class.
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace api::transport {

// A task that runs at most once; it may own what cannot be copied. A task that
// a stopping pool drops is destroyed without running.
class Task {
 public:
  template <class F>
    requires std::is_invocable_v<F&> && (!std::is_same_v<std::decay_t<F>, Task>)
  Task(F f) : run_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT(google-explicit-constructor)
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  void operator()() { run_->run(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> run_;
};

// A one-shot timer on the I/O threads. Cancelling it, or dropping it, before it
// fires means its function never runs.
class Timer {
 public:
  // Cancels, as cancel() does.
  virtual ~Timer() = default;
  // From any thread: once it returns, `fire` does not start.
  virtual void cancel() = 0;
};

class Runtime {
 public:
  // At least one thread of each.
  Runtime(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads = 8, unsigned wait_threads = 4);
  // Stops the I/O threads and joins every thread; work not yet run is dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // On the scan pool.
  void post_blocking(Task task);
  // On the handler pool.
  void post_handler(Task task);
  // On the wait pool.
  void post_wait(Task task);
  unsigned wait_threads() const;
  // Runs `fire` on an I/O thread after `after`, unless the timer is cancelled
  // first: the caller's own when it runs on one.
  std::unique_ptr<Timer> start_timer(std::chrono::milliseconds after, std::function<void()> fire);
  // True on one of the I/O threads (where nothing may block).
  bool on_io_thread();
  void shutdown();

  // The event loops and pools, for the transport's own code.
  struct Loop;
  Loop& loop() { return *loop_; }

 private:
  std::unique_ptr<Loop> loop_;
};

// The I/O threads the agent runs: one per core, at least 2 and at most 8. A
// loopback client that polls keeps them all busy with socket calls, and an idle
// thread costs nothing but its stack.
unsigned io_threads_for_this_machine();

// How long the agent waits for its runtime to end when it stops.
inline constexpr std::chrono::seconds RUNTIME_STOP_LIMIT{5};

// Ends the runtime on a thread of its own and waits at most `limit` for it;
// true when it ended. Each pool thread finishes the task it is running, and a
// report can wait 45 s on the console: on false such a task still runs, the
// runtime is left to that thread, and the caller ends the process without
// running destructors under it.
bool drop_within(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit);

}  // namespace api::transport
