/*
 * Counts free body bytes under one mutex; a failed take queues its waker, and each give runs all
 * queued wakers.
 */
#include "api/transport/body_budget.h"

namespace api::transport::detail {

bool BodyBudget::take_or_wait(size_t bytes, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (bytes > available_) {
    if (wake) waiting_.push_back(std::move(wake));
    return false;
  }
  available_ -= bytes;
  return true;
}

void BodyBudget::give(size_t bytes) {
  if (bytes == 0) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    available_ += bytes;
    wake.swap(waiting_);
  }
  // Wakers run after unlocking, since one may call take_or_wait on this budget again.
  for (auto& f : wake) f();
}

size_t BodyBudget::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

}  // namespace api::transport::detail
