#include "api/transport/runtime.h"

#include <algorithm>
#include <future>

namespace api {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads)
    : io_(static_cast<int>(std::max(1u, io_threads))),
      blocking_(std::max(1u, blocking_threads)),
      handlers_(std::max(1u, handler_threads)),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
  for (unsigned i = 0; i < std::max(1u, io_threads); ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_io_thread() { return io_.get_executor().running_in_this_thread(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.stop();
  handlers_.stop();
  blocking_.join();
  handlers_.join();
}

bool drop_within(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([runtime = std::move(runtime), done]() mutable {
    runtime.reset();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

}  // namespace api
