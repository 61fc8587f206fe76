#include "api/transport/runtime.h"

#include "core/drop_within.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "api/transport/asio_runtime.h"

namespace api::transport {
namespace {

// The steady_timer is only touched on its own loop's thread once it waits:
// cancel() and the destructor may run on a pool thread (a route's answer comes
// from there), so they set a flag the handler checks and post the cancellation.
class AsioTimer final : public Timer {
 public:
  AsioTimer(boost::asio::io_context& io, std::chrono::milliseconds after, std::function<void()> fire)
      : state_(std::make_shared<State>(io, after)) {
    state_->timer.async_wait([state = state_, fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec && !state->cancelled.load(std::memory_order_acquire)) fire();
    });
  }
  ~AsioTimer() override { cancel(); }
  void cancel() override {
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    // Frees the waiting handler (and what it holds) now rather than at expiry.
    boost::asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
  }

 private:
  struct State {
    State(boost::asio::io_context& io, std::chrono::milliseconds after) : timer(io, after) {}
    boost::asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state_;
};

thread_local IoLoop* running_loop = nullptr;

}  // namespace

IoLoops::IoLoops(unsigned count) {
  for (unsigned i = 0; i < std::max(1u, count); ++i) loops_.push_back(std::make_unique<IoLoop>());
}

IoLoops::~IoLoops() {
  // A handler dropped by one loop's shutdown can post to a loop already shut
  // down (a closing session tells the listener it left); the second pass drops
  // what those posted while every loop's services still stand.
  for (int pass = 0; pass < 2; ++pass)
    for (auto& loop : loops_) loop->shutdown();
}

IoLoop& IoLoops::next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

IoLoop* IoLoops::here() const {
  for (const auto& loop : loops_)
    if (loop.get() == running_loop) return running_loop;
  return nullptr;
}

Runtime::Loop::Loop(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads, unsigned wait_threads)
    : ios(io_threads),
      blocking(std::max(1u, blocking_threads)),
      handlers(std::max(1u, handler_threads)),
      waits(std::max(1u, wait_threads)),
      wait_threads(std::max(1u, wait_threads)) {
  for (size_t i = 0; i < ios.size(); ++i) work.emplace_back(ios[i].get_executor());
}

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads, unsigned wait_threads)
    : loop_(std::make_unique<Loop>(io_threads, blocking_threads, handler_threads, wait_threads)) {
  for (size_t i = 0; i < loop_->ios.size(); ++i)
    loop_->threads.emplace_back([&io = loop_->ios[i]] {
      running_loop = &io;
      io.run();
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::post_blocking(Task task) { boost::asio::post(loop_->blocking, std::move(task)); }

void Runtime::post_handler(Task task) { boost::asio::post(loop_->handlers, std::move(task)); }

void Runtime::post_wait(Task task) { boost::asio::post(loop_->waits, std::move(task)); }

unsigned Runtime::wait_threads() const { return loop_->wait_threads; }

std::unique_ptr<Timer> Runtime::start_timer(std::chrono::milliseconds after, std::function<void()> fire) {
  // On the caller's own loop when it is an I/O thread: the timer then fires
  // where the connection that started it lives.
  IoLoop* here = loop_->ios.here();
  return std::make_unique<AsioTimer>(here ? *here : loop_->ios.next(), after, std::move(fire));
}

bool Runtime::on_io_thread() { return loop_->ios.here() != nullptr; }

void Runtime::shutdown() {
  Loop& l = *loop_;
  l.work.clear();
  for (size_t i = 0; i < l.ios.size(); ++i) l.ios[i].stop();
  for (auto& t : l.threads)
    if (t.joinable()) t.join();
  l.threads.clear();
  l.blocking.stop();
  l.handlers.stop();
  l.waits.stop();
  l.blocking.join();
  l.handlers.join();
  l.waits.join();
}

unsigned io_threads_for_this_machine() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

bool drop_within(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit) {
  return core::drop_within(std::move(runtime), limit);
}

}  // namespace api::transport
