/*
 * Owns an io_context run on its own threads and held open by a work guard, plus blocking and
 * handler pools; shutdown stops and joins all three, and the destructor calls it.
 */
#include "api/runtime.h"

#include <algorithm>

namespace api {

// Each count is raised to at least one, so no pool is left without a thread.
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

}  // namespace api
