// GET /v1/health: the route a client polls, answered on the I/O thread.
#include <atomic>

#include "api/routes/routes.h"
#include "api/state/pairing.h"
#include "api/state/state.h"

namespace api::routes {

http::Response health_reply(state::AppState& state, uint32_t paired_clients) {
  return json_response(200, core::json::Value{{"agent_version", state.agent_version},
                                              {"bundle_version", state::bundle_version(state)},
                                              {"contract_version", CONTRACT_VERSION},
                                              {"paired_clients", paired_clients},
                                              {"status", "ok"}});
}

std::optional<std::string> kept_health_body(state::AppState& state, uint64_t cache_id) {
  // Per thread, so that the I/O threads share nothing on the way but one
  // counter that moves only when health's inputs change.
  thread_local struct {
    uint64_t cache_id = 0;
    uint64_t inputs = 0;
    std::string body;
  } kept;
  // Read before the inputs: a change that lands in between moves the counter
  // again, and the next call builds anew.
  const uint64_t inputs = state.health_inputs.load(std::memory_order_acquire);
  if (kept.cache_id != cache_id || kept.inputs != inputs || kept.body.empty()) {
    const auto count = state::kept_paired_clients(state);
    if (!count) return std::nullopt;
    kept.body = health_reply(state, *count).body;
    kept.cache_id = cache_id;
    kept.inputs = inputs;
  }
  return kept.body;
}

}  // namespace api::routes
