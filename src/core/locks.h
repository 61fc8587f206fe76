#pragma once
// Locks that remember a failure inside the critical section.
//
// When an exception leaves a guarded section, the lock is poisoned: later lockers
// get an Error naming the lock ("store mutex poisoned") instead of state that may
// be half-updated.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/error.h"

namespace core {

namespace detail {
class PoisonFlag {
 public:
  explicit PoisonFlag(std::string name) : name_(std::move(name)) {}
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }
  Error error() const { return Error(ErrorKind::Poisoned, name_ + " poisoned"); }
 private:
  std::string name_;
  std::atomic<bool> poisoned_{false};
};

// Exclusive access to a value; poisons the flag when an exception leaves the
// section it guards.
template <typename T, typename M>
class ExclusiveGuard {
 public:
  ExclusiveGuard(T& value, M& mu, PoisonFlag& flag)
      : value_(&value), lock_(mu), flag_(&flag), exceptions_(std::uncaught_exceptions()) {}
  ExclusiveGuard(ExclusiveGuard&& o) noexcept
      : value_(o.value_), lock_(std::move(o.lock_)), flag_(std::exchange(o.flag_, nullptr)), exceptions_(o.exceptions_) {}
  ~ExclusiveGuard() {
    if (flag_ && std::uncaught_exceptions() > exceptions_) flag_->poison();
  }
  T& operator*() { return *value_; }
  T* operator->() { return value_; }

 private:
  T* value_;
  std::unique_lock<M> lock_;
  PoisonFlag* flag_;
  int exceptions_;
};
}  // namespace detail

// Mutex over a value of T. `name` is the text before " poisoned" in the error.
template <typename T>
class Mutex {
 public:
  using Guard = detail::ExclusiveGuard<T, std::mutex>;

  template <typename... Args>
  explicit Mutex(std::string name, Args&&... args) : flag_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Result<Guard> lock() {
    Guard g(value_, mu_, flag_);
    if (flag_.poisoned()) return flag_.error();
    return Result<Guard>(std::move(g));
  }
  bool poisoned() const { return flag_.poisoned(); }

 private:
  std::mutex mu_;
  detail::PoisonFlag flag_;
  T value_;
};

// Read-write lock over a value of T; a writer that throws poisons it.
template <typename T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* owner) : owner_(owner), lock_(owner->mu_) {}
    RwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  using WriteGuard = detail::ExclusiveGuard<T, std::shared_mutex>;

  template <typename... Args>
  explicit RwLock(std::string name, Args&&... args) : flag_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Result<ReadGuard> read() {
    ReadGuard g(this);
    if (flag_.poisoned()) return flag_.error();
    return Result<ReadGuard>(std::move(g));
  }
  Result<WriteGuard> write() {
    WriteGuard g(value_, mu_, flag_);
    if (flag_.poisoned()) return flag_.error();
    return Result<WriteGuard>(std::move(g));
  }
  bool poisoned() const { return flag_.poisoned(); }

 private:
  std::shared_mutex mu_;
  detail::PoisonFlag flag_;
  T value_;
};

}  // namespace core
