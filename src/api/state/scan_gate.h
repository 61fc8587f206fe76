#pragma once
// Admission of scans to the blocking pool. A scan that could not finish within
// the route's time-out, given the scans already admitted, is refused at once as
// busy instead of waiting in the pool for an answer nobody will read.
//
// The gate counts admitted scans (waiting or running) and keeps a moving
// average of the time between two scans finishing under load: the time a scan
// adds for those queued behind it, whatever mix of parallel threads and model
// runs that take turns produces it. A new scan would finish after about
// (admitted + 1) × that time; it is admitted when that is within 80% of the
// deadline (scan times vary), and always while fewer scans than pool threads
// are admitted. An idle pool
// learns from a scan's own running time instead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/monotonic_clock.h"

namespace api {

struct ScanGateLimits {
  unsigned workers = 4;                              // threads of the blocking pool that run scans
  std::chrono::milliseconds deadline{10'000};        // the scan route's time-out
  std::chrono::milliseconds first_estimate{250};     // time per scan assumed before any scan ended
};

// How long a refused client should wait before it tries again.
inline constexpr uint64_t BUSY_RETRY_AFTER_MS = 2000;

class ScanGate {
 public:
  // One admitted scan; leaving the gate when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // Called on the pool thread when the scan starts. False when the scan waited
    // past the deadline: its caller has given up, and it should not run.
    bool start();

   private:
    friend class ScanGate;
    Ticket(ScanGate* gate, core::Instant entered) : gate_(gate), entered_(entered) {}
    ScanGate* gate_;
    core::Instant entered_;
    std::optional<core::Instant> started_;
  };

  ScanGate(ScanGateLimits limits, const core::MonotonicClock& clock);
  ScanGate(const ScanGate&) = delete;
  ScanGate& operator=(const ScanGate&) = delete;

  // A ticket, or none when the scan would not finish in time.
  std::optional<Ticket> try_enter();

  size_t in_flight() const;
  // The number of scans admitted at most, under the current average.
  size_t limit() const;
  // Scans refused so far, and scans dropped because they waited too long.
  uint64_t refused() const;
  uint64_t expired() const;
  const ScanGateLimits& limits() const { return limits_; }

 private:
  void leave(const std::optional<core::Instant>& started);
  size_t limit_locked() const;

  const ScanGateLimits limits_;
  const core::MonotonicClock* clock_;
  mutable std::mutex mu_;
  size_t in_flight_ = 0;
  double average_ns_;
  std::optional<core::Instant> last_finish_;
  uint64_t refused_ = 0;
  uint64_t expired_ = 0;
};

}  // namespace api
