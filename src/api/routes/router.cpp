// The router: the route table and the checks every request passes, in this
// order: Host, CORS (which answers OPTIONS itself), the bearer token on the
// protected routes, the body limit when the handler reads a body, and the
// handler. The route's time-out runs from the moment the request is routed, so
// it covers the queues of the pools too: a request whose time ran out while it
// waited for a thread is answered 408 and never run.
//
// Health answers on the I/O thread from what the state keeps in memory, with no
// timer and no pool: a client polls it, so it costs what a 404 costs plus one
// copy of its body. The routes that
// can wait for seconds (a report to the console, the show-window signal) run on
// the runtime's wait pool and never queue there: when all of its threads are
// taken they answer 503 at once, so they cannot hold the handler pool that the
// bearer check and every other route need.

#include <atomic>
#include <exception>
#include <mutex>

#include "api/state/client_checks.h"
#include "api/state/pairing.h"
#include "api/state/scan_gate.h"
#include "core/log.h"
#include "api/routes/routes.h"
#include "api/routes/request_checks.h"
#include "api/state/state.h"

namespace api::routes {
namespace {

enum class RouteId { Scan, GetScan, Feedback, Policy, Status, Pause, Resume, Sites, OpenApp, Health, Pair };

struct Route {
  RouteId id;
  std::string_view method;
  // Exact path; for GetScan the part before its one-segment parameter.
  std::string_view path;
  bool needs_token;
  bool reads_body;
};

constexpr Route ROUTES[] = {
    {RouteId::Scan, "POST", "/v1/scan", true, true},
    {RouteId::GetScan, "GET", "/v1/scan/", true, false},
    {RouteId::Feedback, "POST", "/v1/feedback", true, true},
    {RouteId::Policy, "GET", "/v1/policy", true, false},
    {RouteId::Status, "GET", "/v1/status", true, false},
    {RouteId::Pause, "POST", "/v1/pause", true, false},
    {RouteId::Resume, "POST", "/v1/resume", true, false},
    {RouteId::Sites, "POST", "/v1/sites", true, true},
    {RouteId::OpenApp, "POST", "/v1/open-app", true, false},
    {RouteId::Health, "GET", "/v1/health", false, false},
    {RouteId::Pair, "POST", "/v1/pair", false, true},
};

struct Match {
  const Route* route = nullptr;
  std::string param;
};

std::optional<Match> match_route(std::string_view path) {
  for (const Route& r : ROUTES) {
    if (r.id == RouteId::GetScan) {
      if (!path.starts_with(r.path)) continue;
      const std::string_view param = path.substr(r.path.size());
      if (!param.empty() && param.find('/') == std::string_view::npos) return Match{&r, std::string(param)};
    } else if (path == r.path) {
      return Match{&r, {}};
    }
  }
  return std::nullopt;
}

constexpr const char* VARY = "origin, access-control-request-method, access-control-request-headers";

void add_cors_headers(std::vector<http::Header>& headers, const std::string* allowed_origin) {
  headers.push_back({"vary", VARY});
  if (allowed_origin) headers.push_back({"access-control-allow-origin", *allowed_origin});
}

std::vector<http::Header> cors_headers(const std::string* allowed_origin) {
  std::vector<http::Header> headers;
  headers.reserve(2);
  add_cors_headers(headers, allowed_origin);
  return headers;
}

http::Response preflight(const std::string* allowed_origin) {
  http::Response r{200, cors_headers(allowed_origin), {}};
  r.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
  r.headers.push_back({"access-control-allow-headers", "authorization,content-type"});
  r.headers.push_back({"access-control-max-age", "600"});
  return r;
}

http::Response body_failure(uint16_t status, std::string_view error) {
  return {status,
          {{"content-type", "text/plain; charset=utf-8"}},
          "Failed to buffer the request body: " + std::string(error)};
}

// One request's answer. The first answer wins (the handler's, the time-out's or
// a refusal) and gets the CORS headers; when the bearer check asked for it, a
// 2xx answer records the caller's check before it goes out. Every 2xx answer
// comes from a pool thread, where that store write may block.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(http::Responder responder, std::vector<http::Header> cors)
      : responder_(std::move(responder)), cors_(std::move(cors)) {}

  bool answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }

  // Called on the handler pool while the time-out may answer on an I/O thread:
  // both sides take the lock, and the answer that wins takes the record with it.
  void record_check_on_success(std::shared_ptr<state::AppState> state, std::string client) {
    std::lock_guard lock(mu_);
    check_state_ = std::move(state);
    check_client_ = std::move(client);
  }

  // Answers 408 when no other answer came within `limit`.
  void start_timer(transport::Runtime& runtime, std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    if (answered_) return;
    timer_ = runtime.start_timer(limit, [self = shared_from_this()] { self->answer({408, {}, {}}); });
  }

  bool answer(http::Response response) {
    std::shared_ptr<state::AppState> check_state;
    std::string check_client;
    {
      std::lock_guard lock(mu_);
      if (answered_) return false;
      answered_ = true;
      // The timer only marks itself cancelled here and leaves the rest to its
      // own loop, so this is safe from any thread.
      if (timer_) timer_->cancel();
      check_state = std::move(check_state_);
      check_client = std::move(check_client_);
    }
    if (check_state && response.status >= 200 && response.status <= 299) {
      state::record_client_check(*check_state, check_client);
    }
    response.headers.insert(response.headers.end(), cors_.begin(), cors_.end());
    return responder_.send(std::move(response));
  }

 private:
  const http::Responder responder_;
  const std::vector<http::Header> cors_;
  std::shared_ptr<state::AppState> check_state_;
  std::string check_client_;
  mutable std::mutex mu_;
  bool answered_ = false;
  std::unique_ptr<transport::Timer> timer_;
};

uint64_t next_health_cache_id() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

struct Context {
  std::shared_ptr<state::AppState> state;
  transport::Runtime& runtime;
  RouterOptions options;
  const uint64_t health_cache_id = next_health_cache_id();
  // Requests on the wait pool, running or queued.
  mutable std::atomic<unsigned> waiting{0};
};

bool runs_on_wait_pool(RouteId id) { return id == RouteId::Feedback || id == RouteId::OpenApp; }

// A place on the wait pool, given back when the task ends or is dropped unrun.
class WaitSlot {
 public:
  static std::optional<WaitSlot> take(std::shared_ptr<const Context> ctx) {
    if (ctx->waiting.fetch_add(1) >= ctx->runtime.wait_threads()) {
      ctx->waiting.fetch_sub(1);
      return std::nullopt;
    }
    return WaitSlot(std::move(ctx));
  }
  WaitSlot(WaitSlot&& other) noexcept = default;
  WaitSlot& operator=(WaitSlot&&) = delete;
  ~WaitSlot() {
    if (ctx_) ctx_->waiting.fetch_sub(1);
  }

 private:
  explicit WaitSlot(std::shared_ptr<const Context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<const Context> ctx_;
};

using ContextPtr = std::shared_ptr<const Context>;
using RequestPtr = std::shared_ptr<const http::Request>;
using ExchangePtr = std::shared_ptr<Exchange>;

http::Response call_handler(const Context& ctx, const http::Request& req, RouteId id, const std::string& param,
                            const std::optional<Caller>& caller, const std::string& body) {
  state::AppState& st = *ctx.state;
  switch (id) {
    case RouteId::GetScan: return handle_get_scan(st, param);
    case RouteId::Feedback: return handle_feedback(st, body);
    case RouteId::Policy: return handle_get_policy(st);
    case RouteId::Status: return handle_get_status(st);
    case RouteId::Pause: return handle_pause(st);
    case RouteId::Resume: return handle_resume(st);
    case RouteId::Sites: return handle_sites(st, caller, body);
    case RouteId::OpenApp: return handle_open_app(st);
    case RouteId::Health: return health_reply(st, state::count_paired_clients(st));
    case RouteId::Pair: return handle_pair(st, req, body);
    case RouteId::Scan: break;
  }
  return error_response(500, "internal error");
}

// On the handler pool.
void run_handler(const ContextPtr& ctx, const RequestPtr& req, const ExchangePtr& exchange, const Match& match,
                 std::optional<Caller> caller, std::string body) {
  // Timed out before it could start: nobody reads the answer, so do nothing
  // (a pairing would use up its code for a token nobody receives).
  if (exchange->answered()) return;
  try {
    if (match.route->id == RouteId::Scan) {
      handle_scan(ctx->state, ctx->runtime, std::move(caller), std::move(body),
                  Reply([exchange](http::Response r) { exchange->answer(std::move(r)); },
                        [exchange] { return !exchange->answered(); }));
    } else {
      exchange->answer(call_handler(*ctx, *req, match.route->id, match.param, caller, body));
    }
  } catch (const std::exception& e) {
    core::logger("api::routes")->error("request failed: {}", e.what());
    exchange->answer(error_response(500, "internal error"));
  }
}

// After the checks that come before the route's own: the method, the time-out,
// the body, the handler.
void proceed(const ContextPtr& ctx, const RequestPtr& req, const ExchangePtr& exchange, Match match,
             std::optional<Caller> caller) {
  const Route& route = *match.route;
  if (req->method != route.method) {
    exchange->answer({405, {{"allow", std::string(route.method)}}, {}});
    return;
  }
  auto run = [ctx, req, exchange, match = std::move(match), caller = std::move(caller)](std::string body) mutable {
    if (!runs_on_wait_pool(match.route->id)) {
      ctx->runtime.post_handler([ctx, req, exchange, match = std::move(match), caller = std::move(caller),
                                 body = std::move(body)]() mutable {
        run_handler(ctx, req, exchange, match, std::move(caller), std::move(body));
      });
      return;
    }
    auto slot = WaitSlot::take(ctx);
    if (!slot) {
      exchange->answer(json_response(
          503, core::json::Value{{"error", "busy, try again"}, {"retry_after_ms", BUSY_RETRY_AFTER_MS}}));
      return;
    }
    ctx->runtime.post_wait([ctx, req, exchange, match = std::move(match), caller = std::move(caller),
                            body = std::move(body), slot = std::move(*slot)]() mutable {
      run_handler(ctx, req, exchange, match, std::move(caller), std::move(body));
    });
  };
  if (!route.reads_body) {
    run({});
    return;
  }
  req->read_body([exchange, run = std::move(run)](http::BodyResult body) mutable {
    switch (body.status) {
      case http::BodyStatus::Complete: run(std::move(body.data)); return;
      case http::BodyStatus::TooLarge: exchange->answer(body_failure(413, "length limit exceeded")); return;
      case http::BodyStatus::Failed: exchange->answer(body_failure(400, body.error)); return;
    }
  });
}

// On the handler pool: the token's lookup may wait for the store.
void check_bearer(const ContextPtr& ctx, const RequestPtr& req, const ExchangePtr& exchange, Match match) {
  if (exchange->answered()) return;  // its time ran out in the queue
  const auto token = bearer_token(*req);
  std::optional<std::string> client = token ? state::client_for_token(*ctx->state, *token) : std::nullopt;
  if (!client) {
    exchange->answer(error_response(401, "missing or invalid bearer token"));
    return;
  }
  if (match.route->id == RouteId::Scan) exchange->record_check_on_success(ctx->state, *client);
  proceed(ctx, req, exchange, std::move(match), Caller{std::move(*client)});
}

// On an I/O thread: nothing here blocks.
void route_request(const ContextPtr& ctx, RequestPtr req, http::Responder responder) {
  const auto host = host_text(*req);
  if (!host || !is_local_host(*host)) {
    responder.send(error_response(403, "host not allowed"));
    return;
  }
  const std::string* origin = req->header("origin");
  const std::string* allowed_origin = origin && cors_origin_allowed(*ctx->state, *origin) ? origin : nullptr;
  if (req->method == "OPTIONS") {
    responder.send(preflight(allowed_origin));
    return;
  }
  auto match = match_route(req->path());
  if (!match) {
    responder.send({404, cors_headers(allowed_origin), {}});
    return;
  }
  if (match->route->id == RouteId::Health && req->method == match->route->method) {
    if (auto body = kept_health_body(*ctx->state, ctx->health_cache_id)) {
      http::Response r{200, {}, std::move(*body)};
      r.headers.reserve(3);
      r.headers.push_back({"content-type", "application/json"});
      add_cors_headers(r.headers, allowed_origin);
      responder.send(std::move(r));
      return;
    }
  }
  auto exchange = std::make_shared<Exchange>(std::move(responder), cors_headers(allowed_origin));
  exchange->start_timer(ctx->runtime, match->route->id == RouteId::Feedback ? ctx->options.feedback_timeout
                                                                            : ctx->options.timeout);
  if (!match->route->needs_token) {
    proceed(ctx, req, exchange, std::move(*match), std::nullopt);
    return;
  }
  ctx->runtime.post_handler([ctx, req = std::move(req), exchange, match = std::move(*match)]() mutable {
    check_bearer(ctx, req, exchange, std::move(match));
  });
}

}  // namespace

transport::Router build_router(std::shared_ptr<state::AppState> state, transport::Runtime& runtime, RouterOptions options) {
  // Counted once here, before the listener serves, so health never waits for the store.
  (void)state::count_paired_clients(*state);
  auto ctx = std::make_shared<const Context>(std::move(state), runtime, options);
  return std::make_shared<const http::Handler>(
      [ctx](std::shared_ptr<const http::Request> req, http::Responder responder) {
        route_request(ctx, std::move(req), std::move(responder));
      });
}

}  // namespace api::routes
