#pragma once
// Randomness from the operating system, UUIDs and a clock that tests can set.
#include <atomic>
#include <cstdint>
#include <string>

namespace core {

// Bytes from the OS random source (getrandom); aborts if the OS cannot supply them.
std::string random_bytes(size_t n);
// Random UUID version 4, lower-case, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

// Wall clock in Unix seconds. Tests swap in a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_unix() const = 0;
  virtual uint64_t now_unix_millis() const { return now_unix() * 1000; }
};

class SystemClock final : public Clock {
 public:
  uint64_t now_unix() const override;
  uint64_t now_unix_millis() const override;
  static const SystemClock& instance();
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t now = 0) : now_(now) {}
  uint64_t now_unix() const override { return now_.load(); }
  void set(uint64_t now) { now_.store(now); }
  void advance(uint64_t seconds) { now_.fetch_add(seconds); }
 private:
  std::atomic<uint64_t> now_;
};

}  // namespace core
