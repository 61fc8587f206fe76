#pragma once
// A monotonic clock that tests can set, beside the wall clock of core/random.h.
// Time-outs, lock-outs and ages of in-memory entries are measured on it, so a
// change of the wall clock never stretches or cuts them.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace core {

using Instant = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Instant now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  static const SteadyClock& instance() {
    static const SteadyClock clock;
    return clock;
  }
};

// Starts at an arbitrary instant and moves only when told.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

 private:
  std::atomic<int64_t> ns_{1'000'000'000'000};
};

}  // namespace core
