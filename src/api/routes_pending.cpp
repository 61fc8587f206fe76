// Placeholders for the scan and feedback routes until their handlers are in.
#include "api/routes.h"

namespace api::routes {
namespace {

// Every pending route answers with this 501 response.
http::Response not_built() { return error_response(501, "not implemented"); }

}  // namespace

// Returns an empty string whatever the three arguments are.
std::string scan_channel(std::string_view, std::string_view, std::string_view) { return {}; }

http::Response scan_outcome_response(const state::ScanError&) { return not_built(); }

std::string scan_error_text(const state::ScanError& error) { return error.message(); }

// The reply callback runs at once with the 501 response, before this call returns; the state,
// runtime, caller and body go unused.
void handle_scan(std::shared_ptr<state::AppState>, Runtime&, std::optional<Caller>, std::string, Reply reply) {
  reply(not_built());
}

http::Response handle_get_scan(state::AppState&, std::string_view) { return not_built(); }

http::Response handle_feedback(state::AppState&, std::string_view) { return not_built(); }

}  // namespace api::routes
