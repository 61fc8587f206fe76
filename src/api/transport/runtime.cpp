#include "api/transport/runtime.h"

#include "core/drop_within.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "api/transport/asio_runtime.h"

namespace api::transport {
namespace {

class AsioTimer final : public Timer {
 public:
  AsioTimer(boost::asio::io_context& io, std::chrono::milliseconds after, std::function<void()> fire)
      : timer_(io, after) {
    timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
  }
  void cancel() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

Runtime::Loop::Loop(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads, unsigned wait_threads)
    : io(static_cast<int>(std::max(1u, io_threads))),
      blocking(std::max(1u, blocking_threads)),
      handlers(std::max(1u, handler_threads)),
      waits(std::max(1u, wait_threads)),
      wait_threads(std::max(1u, wait_threads)),
      work(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io.get_executor())) {}

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads, unsigned wait_threads)
    : loop_(std::make_unique<Loop>(io_threads, blocking_threads, handler_threads, wait_threads)) {
  for (unsigned i = 0; i < std::max(1u, io_threads); ++i) loop_->threads.emplace_back([this] { loop_->io.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::post_blocking(Task task) { boost::asio::post(loop_->blocking, std::move(task)); }

void Runtime::post_handler(Task task) { boost::asio::post(loop_->handlers, std::move(task)); }

void Runtime::post_wait(Task task) { boost::asio::post(loop_->waits, std::move(task)); }

unsigned Runtime::wait_threads() const { return loop_->wait_threads; }

std::unique_ptr<Timer> Runtime::start_timer(std::chrono::milliseconds after, std::function<void()> fire) {
  return std::make_unique<AsioTimer>(loop_->io, after, std::move(fire));
}

bool Runtime::on_io_thread() { return loop_->io.get_executor().running_in_this_thread(); }

void Runtime::shutdown() {
  Loop& l = *loop_;
  l.work.reset();
  l.io.stop();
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
