#pragma once
// The runtime's event loop and pools as Asio objects: for the transport's own
// code (and its tests and benchmarks) only.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "api/transport/runtime.h"

namespace api::transport {

struct Runtime::Loop {
  Loop(unsigned io_threads, unsigned blocking_threads, unsigned handler_threads, unsigned wait_threads);

  boost::asio::io_context io;
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool handlers;
  boost::asio::thread_pool waits;
  const unsigned wait_threads;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

}  // namespace api::transport
