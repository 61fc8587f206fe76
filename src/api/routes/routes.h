#pragma once
// The loopback API's routes: the router with its checks (Host, body limit, CORS,
// bearer token, time-out) and the handlers of the eleven /v1 endpoints.
//
// Threads: the router does its checks on the server's I/O threads and answers
// health there; the other handlers run on the runtime's handler pool
// (Runtime::post_handler), where short blocking work (store calls) is allowed,
// or, when they wait for seconds (a report to the console, the show-window
// signal), on its bounded wait pool. Scans go on from there to the scan pool
// through the scan gate. The time-out counts from routing; a handler that is
// still running when it answers 408 runs to its end, and its own answer is
// then dropped.
//
// Logging target: "api::routes".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/transport/http_message.h"
#include "api/transport/runtime.h"
#include "api/state/scan_service.h"
#include "api/transport/listener.h"
#include "core/json.h"

namespace api::state {
struct AppState;
}

namespace api::routes {

inline constexpr size_t BODY_LIMIT_BYTES = 5'242'880;
inline constexpr const char* CONTRACT_VERSION = "0.5.0";

// The paired client that owns the request's bearer token; set by the bearer
// check on the protected routes only.
struct Caller {
  std::string client;
};

// {"error": <message>}, compact, "application/json".
http::Response error_response(uint16_t status, std::string_view message);
// A JSON answer: compact, keys in byte order, "application/json".
http::Response json_response(uint16_t status, const core::json::Value& body);

// Where a handler that answers later sends its answer; callable from any thread,
// once. The router adds the CORS headers and drops an answer that comes after
// the time-out's 408; wanted() turns false once an answer went out, so a late
// handler can skip what only a delivered answer should record.
class Reply {
 public:
  using Send = std::function<void(http::Response)>;
  using Wanted = std::function<bool()>;

  Reply() = default;
  Reply(Send send, Wanted wanted) : send_(std::move(send)), wanted_(std::move(wanted)) {}
  // Any callable that takes the answer, always wanted.
  template <class F>
    requires std::is_invocable_v<F&, http::Response>
  Reply(F send) : send_(std::move(send)) {}  // NOLINT(google-explicit-constructor)

  void operator()(http::Response response) const { send_(std::move(response)); }
  bool wanted() const { return !wanted_ || wanted_(); }
  explicit operator bool() const { return static_cast<bool>(send_); }

 private:
  Send send_;
  Wanted wanted_;
};

struct RouterOptions {
  std::chrono::milliseconds timeout{10'000};
  std::chrono::milliseconds feedback_timeout{60'000};
};

// The finished router for the listener; it keeps the state and the runtime for
// its lifetime (the runtime must outlive the server).
transport::Router build_router(std::shared_ptr<state::AppState> state, transport::Runtime& runtime, RouterOptions options = {});

// --- checks --------------------------------------------------------------

bool is_local_host(std::string_view text);
bool cors_origin_allowed(state::AppState& state, std::string_view origin);
bool is_json_content_type(const http::Request& request);

// --- scan endpoints --------------------------------------------------------

// "outlook-web", "outlook-desktop", "gmail", "eml", "test", or "" for none.
std::string scan_channel(std::string_view client, std::string_view source, std::string_view platform);
http::Response scan_outcome_response(const state::ScanError& error);
std::string scan_error_text(const state::ScanError& error);

// POST /v1/scan: checks the body, then runs the scan on the scan pool through the
// state's scan gate and answers through `reply` from there.
void handle_scan(std::shared_ptr<state::AppState> state, transport::Runtime& runtime, std::optional<Caller> caller,
                 std::string body, Reply reply);
// GET /v1/scan/{scan_id}: the stored result text, byte for byte.
http::Response handle_get_scan(state::AppState& state, std::string_view scan_id);

// --- feedback --------------------------------------------------------------

// POST /v1/feedback; blocks for the console request of a report.
http::Response handle_feedback(state::AppState& state, std::string_view body);

// --- pairing and health ----------------------------------------------------

http::Response handle_pair(state::AppState& state, const http::Request& request, std::string_view body);
// Health's answer with a client count already at hand; it does not block.
http::Response health_reply(state::AppState& state, uint32_t paired_clients);
// Health's body from what the state keeps in memory, without blocking; none when
// the paired clients must be counted in the store first. Each thread keeps the
// body it built last for one `cache_id` and builds it again only after the
// state's health inputs moved on.
std::optional<std::string> kept_health_body(state::AppState& state, uint64_t cache_id);

// --- status, pause, resume, policy, sites, open-app ---------------------------

http::Response status_response(state::AppState& state);
http::Response handle_get_status(state::AppState& state);
http::Response handle_pause(state::AppState& state);
http::Response handle_resume(state::AppState& state);
http::Response handle_get_policy(state::AppState& state);
http::Response handle_sites(state::AppState& state, const std::optional<Caller>& caller, std::string_view body);
// Blocks up to about 2 s while no window has created the show event.
http::Response handle_open_app(state::AppState& state);

}  // namespace api::routes
