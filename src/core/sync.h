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
}  // namespace detail

// Mutex over a value of T. `name` is the text before " poisoned" in the error.
template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->flag_.poison();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Mutex(std::string name, Args&&... args) : flag_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Result<Guard> lock() {
    Guard g(this);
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
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    ~WriteGuard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->flag_.poison();
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner) : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit RwLock(std::string name, Args&&... args) : flag_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Result<ReadGuard> read() {
    ReadGuard g(this);
    if (flag_.poisoned()) return flag_.error();
    return Result<ReadGuard>(std::move(g));
  }
  Result<WriteGuard> write() {
    WriteGuard g(this);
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
