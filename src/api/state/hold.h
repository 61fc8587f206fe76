#pragma once
// Messages held for reporting: the raw bytes of recent scans, kept in memory
// while the company's policy asks for whole messages in user reports, so that a
// report names only the scan identifier. Never written to disk.
//
// Limits: 32 messages, 64 MiB in all, 1,800 s each (whole seconds of the
// monotonic clock). The oldest entries give way first.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/monotonic_clock.h"
#include "policy/policy.h"

namespace api::state {

inline constexpr size_t HELD_MESSAGES_MAX = 32;
inline constexpr uint64_t HELD_BYTES_MAX = 64ull << 20;
inline constexpr int64_t HELD_TTL_SECS = 1800;

struct HeldMessage {
  std::string scan_id;
  core::Instant held_at;
  std::shared_ptr<const std::string> raw;  // shared with reports still sending
};

using HoldRing = std::deque<HeldMessage>;

struct AppState;

// Whether a policy asks for messages to be held: company mode with reports.
bool policy_holds_messages(const policy::Policy& p);

// The hold step after a scan: keeps `raw` under the result's "scan_id" when the
// current policy asks for it. Holds nothing, without error, for a result that
// has no string "scan_id" or when the ring's lock is poisoned.
void hold_message(AppState& state, std::string_view raw, const core::json::Value& result);

// The bytes held under this scan identifier (compared byte for byte), or null.
std::shared_ptr<const std::string> held_message(AppState& state, std::string_view scan_id);

// The ring rules on a ring of the caller's: entries that are no longer alive at
// `now` go (an entry held after `now` stays), then `entry` joins at the back
// after any entry of its identifier, then the oldest go until the limits hold.
void hold_in_ring(HoldRing& ring, HeldMessage entry, core::Instant now);
void drop_expired(HoldRing& ring, core::Instant now);

}  // namespace api::state
