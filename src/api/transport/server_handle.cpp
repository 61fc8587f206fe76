/*
 * Passes a server's lifecycle between the server task and its callers under one mutex and
 * condition variable. Each report sets the state and wakes every waiter. A stop is run by
 * whichever of graceful_stop and on_stop_requested is called second, so it runs once whichever
 * order they come in.
 */
#include "api/transport/server_handle.h"

namespace api::transport {

std::optional<ServerHandle::Endpoint> ServerHandle::wait_listening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return state_ != State::Starting || bound_.has_value(); });
  return bound_;
}

void ServerHandle::graceful_stop(std::chrono::milliseconds grace) {
  std::function<void(std::chrono::milliseconds)> stop;
  {
    std::lock_guard lock(mu_);
    // Only the first call records a grace; every later call returns here.
    if (stop_grace_) return;
    stop_grace_ = grace;
    stop = std::move(stop_);
  }
  if (stop) stop(grace);
}

bool ServerHandle::wait_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return state_ == State::Stopped; });
}

bool ServerHandle::stopped() const {
  std::lock_guard lock(mu_);
  return state_ == State::Stopped;
}

void ServerHandle::report_listening(Endpoint bound) {
  {
    std::lock_guard lock(mu_);
    bound_ = bound;
    state_ = State::Listening;
  }
  cv_.notify_all();
}

void ServerHandle::report_stopped() {
  {
    std::lock_guard lock(mu_);
    state_ = State::Stopped;
    stop_ = nullptr;
  }
  cv_.notify_all();
}

void ServerHandle::on_stop_requested(std::function<void(std::chrono::milliseconds)> stop) {
  std::optional<std::chrono::milliseconds> grace;
  {
    std::lock_guard lock(mu_);
    if (stop_grace_) {
      grace = stop_grace_;
    } else {
      stop_ = std::move(stop);
      return;
    }
  }
  // Runs outside the lock, as in graceful_stop, so `stop` may call back into the handle without
  // deadlocking on the non-recursive mutex.
  stop(*grace);
}

}  // namespace api::transport
