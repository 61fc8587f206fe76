#include "api/state/hold.h"

#include <algorithm>
#include <chrono>

#include "api/state/state.h"

namespace api::state {
namespace {

// Alive while held less than HELD_TTL_SECS whole seconds ago; an entry held
// after `now` (its age cannot be measured) stays.
bool expired(const HeldMessage& m, core::Instant now) {
  if (m.held_at > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - m.held_at).count() >= HELD_TTL_SECS;
}

}  // namespace

bool policy_holds_messages(const policy::Policy& p) {
  return p.mode == policy::PolicyMode::Company && p.reporting == policy::ReportingLevel::MetadataAndReports;
}

void drop_expired(HoldRing& ring, core::Instant now) {
  std::erase_if(ring, [&](const HeldMessage& m) { return expired(m, now); });
}

void hold_in_ring(HoldRing& ring, HeldMessage entry, core::Instant now) {
  std::erase_if(ring, [&](const HeldMessage& m) { return m.scan_id == entry.scan_id || expired(m, now); });
  ring.push_back(std::move(entry));
  uint64_t bytes = 0;
  for (const HeldMessage& m : ring) bytes += m.raw->size();
  while (!ring.empty() && (ring.size() > HELD_MESSAGES_MAX || bytes > HELD_BYTES_MAX)) {
    bytes -= ring.front().raw->size();
    ring.pop_front();
  }
}

void hold_message(AppState& state, std::string_view raw, const core::json::Value& result) {
  if (!result.is_object()) return;
  const auto id = result.find("scan_id");
  if (id == result.end() || !id->is_string()) return;
  // Most policies hold nothing: ask before copying the message.
  if (!policy_holds_messages(policy(state))) return;
  auto bytes = std::make_shared<const std::string>(raw);
  // The policy is asked again under the ring's lock (ring first, then policy, as
  // in set_policy), so a switch away from reports cannot slip in between.
  auto ring = state.held.lock();
  if (!ring) return;
  if (!policy_holds_messages(policy(state))) return;
  const core::Instant now = state.monotonic.now();
  hold_in_ring(**ring, HeldMessage{id->get<std::string>(), now, std::move(bytes)}, now);
}

std::shared_ptr<const std::string> held_message(AppState& state, std::string_view scan_id) {
  auto ring = state.held.lock();
  if (!ring) return nullptr;
  const core::Instant now = state.monotonic.now();
  drop_expired(**ring, now);
  for (const HeldMessage& m : **ring) {
    if (m.scan_id == scan_id) return m.raw;
  }
  return nullptr;
}

}  // namespace api::state
