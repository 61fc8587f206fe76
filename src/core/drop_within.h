#pragma once
// Bounded shut-down of an owned object whose destructor may block (a runtime
// joining its threads, a task joining its loop).
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace core {

// Destroys `owned` on a thread of its own and waits at most `limit` for it.
// False when it has not ended by then: the thread goes on, detached, so the
// caller is expected to end the process rather than unload what it may use.
template <class T>
bool drop_within(std::unique_ptr<T> owned, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([owned = std::move(owned), done]() mutable {
    owned.reset();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

}  // namespace core
