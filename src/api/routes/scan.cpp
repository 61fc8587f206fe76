// POST /v1/scan and GET /v1/scan/{scan_id}.

#include <exception>
#include <utility>

#include "api/state/client_checks.h"
#include "core/log.h"
#include "api/routes/routes.h"
#include "api/routes/scan_request.h"
#include "api/state/state.h"
#include "store/scans.h"

namespace api::routes {
namespace {

constexpr const char* LOG_TARGET = "api::routes";

// One admitted scan on the scan pool. It owns everything it reads, so the
// request may be gone (timed out) while it runs; it always runs to its end,
// storing its scan. Dropped unrun (the pool shutting down), it still answers.
class ScanTask {
 public:
  ScanTask(std::shared_ptr<state::AppState> state, ScanGate::Ticket ticket, ScanJob job, std::optional<Caller> caller,
           Reply reply)
      : state_(std::move(state)),
        ticket_(std::move(ticket)),
        job_(std::move(job)),
        caller_(std::move(caller)),
        reply_(std::move(reply)) {}
  ScanTask(ScanTask&& other) noexcept
      : state_(std::move(other.state_)),
        ticket_(std::move(other.ticket_)),
        job_(std::move(other.job_)),
        caller_(std::move(other.caller_)),
        reply_(std::move(other.reply_)),
        pending_(std::exchange(other.pending_, false)) {}
  ScanTask& operator=(ScanTask&&) = delete;
  ~ScanTask() {
    if (pending_) fail("dropped before it ran");
  }

  void operator()() {
    pending_ = false;
    try {
      reply_(run());
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  }

 private:
  http::Response run() {
    auto outcome = state::run_admitted_scan(*state_, *ticket_, job_.message, job_.account_hash, job_.trigger,
                                            job_.channel, mail::ParseOptions{.size_header_trusted = job_.assembled});
    // The scan has ended: leave the gate before anything else.
    ticket_.reset();
    if (!outcome) return scan_outcome_response(outcome.error());
    // A scan that outlived its request's time-out records no site: its client never saw it.
    if (caller_ && caller_->client == "native-host" && reply_.wanted()) state::record_last_site(*state_, job_.channel);
    return json_response(200, *outcome);
  }

  void fail(std::string_view why) noexcept {
    try {
      core::logger(LOG_TARGET)->error("scan task failed: {}", why);
      if (reply_) reply_(error_response(500, "internal error"));
    } catch (...) {
    }
  }

  std::shared_ptr<state::AppState> state_;
  std::optional<ScanGate::Ticket> ticket_;
  ScanJob job_;
  std::optional<Caller> caller_;
  Reply reply_;
  bool pending_ = true;
};

}  // namespace

std::string scan_channel(std::string_view client, std::string_view source, std::string_view platform) {
  if (client == "outlook-addin") return platform == "web" ? "outlook-web" : "outlook-desktop";
  if (source == "eml") return "eml";
  if (source == "test") return "test";
  if (client == "native-host") {
    if (source == "outlook") return "outlook-web";
    if (source == "gmail") return "gmail";
  }
  return {};
}

std::string scan_error_text(const state::ScanError& error) { return error.message(); }

http::Response scan_outcome_response(const state::ScanError& error) {
  using Kind = state::ScanError::Kind;
  switch (error.kind) {
    case Kind::NoModel:
    case Kind::Paused:
    case Kind::Busy:
      return json_response(503, core::json::Value{{"error", error.message()}, {"retry_after_ms", BUSY_RETRY_AFTER_MS}});
    case Kind::Internal:
      break;
  }
  core::logger(LOG_TARGET)->error("scan failed: {}", error.error.message());
  return error_response(500, "internal error");
}

void handle_scan(std::shared_ptr<state::AppState> state, transport::Runtime& runtime, std::optional<Caller> caller,
                 std::string body, Reply reply) {
  auto job = check_scan_request(body, caller);
  std::string().swap(body);  // the decoded message may be as large; keep one of them
  if (!job) {
    reply(error_response(400, job.error()));
    return;
  }
  std::optional<ScanGate::Ticket> ticket = state->scan_gate.try_enter();
  if (!ticket) {
    reply(scan_outcome_response(state::ScanError{state::ScanError::Kind::Busy, {}}));
    return;
  }
  runtime.post_blocking(
      ScanTask(std::move(state), std::move(*ticket), std::move(*job), std::move(caller), std::move(reply)));
}

http::Response handle_get_scan(state::AppState& state, std::string_view scan_id) {
  auto found = store::scan_by_id(*state.store, scan_id);
  if (!found) {
    core::logger(LOG_TARGET)->error("store read failed: {}", found.error().message());
    return error_response(500, "internal error");
  }
  if (!*found) return error_response(404, "unknown scan_id");
  // The text the scan's own answer had, as stored.
  return {200, {{"content-type", "application/json"}}, std::move((*found)->result_json)};
}

}  // namespace api::routes
