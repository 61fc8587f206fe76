/*
 * Builds JSON responses for the routes; an error answer is the body {"error": message} with the
 * given status.
 */
#include "api/routes/routes.h"

namespace api::routes {

http::Response json_response(uint16_t status, const core::json::Value& body) {
  return {status, {{"content-type", "application/json"}}, core::json::write(body)};
}

http::Response error_response(uint16_t status, std::string_view message) {
  return json_response(status, core::json::Value{{"error", std::string(message)}});
}

}  // namespace api::routes
