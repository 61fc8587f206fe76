#include "api/state/scan_gate.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace api {
namespace {

// Weight of the newest time in the average: enough to follow a change of model or
// load within a few scans, not so much that one slow message decides.
constexpr double AVERAGE_WEIGHT = 0.2;

// Share of the deadline that admitted scans are planned to fill: scan times vary,
// and the last admitted one should still finish in time.
constexpr double DEADLINE_SHARE = 0.8;

}  // namespace

ScanGate::Ticket::Ticket(Ticket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), entered_(other.entered_), started_(other.started_) {}

ScanGate::Ticket::~Ticket() {
  if (gate_) gate_->leave(started_);
}

bool ScanGate::Ticket::start() {
  const core::Instant now = gate_->clock_->now();
  if (now - entered_ >= gate_->limits_.deadline) {
    std::lock_guard lock(gate_->mu_);
    ++gate_->expired_;
    return false;
  }
  started_ = now;
  return true;
}

ScanGate::ScanGate(ScanGateLimits limits, const core::MonotonicClock& clock)
    : limits_{std::max(1u, limits.workers), limits.deadline, limits.first_estimate},
      clock_(&clock),
      average_ns_(static_cast<double>(std::chrono::nanoseconds(limits.first_estimate).count())) {}

size_t ScanGate::limit_locked() const {
  const double deadline_ns = DEADLINE_SHARE * static_cast<double>(std::chrono::nanoseconds(limits_.deadline).count());
  const double fits = average_ns_ > 0 ? std::floor(deadline_ns / average_ns_) : deadline_ns;
  const double cap = 1e6;  // far beyond any pool; keeps the conversion defined
  return std::max<size_t>(limits_.workers, static_cast<size_t>(std::min(fits, cap)));
}

std::optional<ScanGate::Ticket> ScanGate::try_enter() {
  std::lock_guard lock(mu_);
  if (in_flight_ >= limit_locked()) {
    ++refused_;
    return std::nullopt;
  }
  ++in_flight_;
  return Ticket(this, clock_->now());
}

void ScanGate::leave(const std::optional<core::Instant>& started) {
  const core::Instant now = clock_->now();
  std::lock_guard lock(mu_);
  --in_flight_;
  if (!started || now < *started) return;
  // Another scan finished while this one ran: the pool was busy, and the gap
  // between the two is what this scan cost those behind it. Otherwise its own
  // running time is.
  const bool under_load = last_finish_ && *last_finish_ > *started;
  const auto cost = under_load ? now - *last_finish_ : now - *started;
  last_finish_ = now;
  average_ns_ += AVERAGE_WEIGHT * (static_cast<double>(cost.count()) - average_ns_);
}

size_t ScanGate::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

size_t ScanGate::limit() const {
  std::lock_guard lock(mu_);
  return limit_locked();
}

uint64_t ScanGate::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

uint64_t ScanGate::expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

}  // namespace api
