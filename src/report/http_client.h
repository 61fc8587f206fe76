#pragma once
// The console's HTTP client: one shared set of settings (time-out, no
// redirects, the system's trusted roots), a fresh connection handle per request
// so that the sync task and a report upload can run at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/console_error.h"

namespace report {

struct HttpClient {
  long timeout_secs = 30;
  // Roots to trust instead of the system's; only tests set it.
  std::string ca_file;
  // Set at shut-down by cancel_requests.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};
using SharedHttpClient = std::shared_ptr<const HttpClient>;

// Ends the client's requests in flight within about a second, and fails its
// later ones at once, with Transport "cancelled". For shut-down: it cannot be undone.
void cancel_requests(const HttpClient& client);
inline constexpr std::string_view CANCELLED_TEXT = "cancelled";

ConsoleResult<SharedHttpClient> build_http_client(long timeout_secs);

struct HttpAnswer {
  uint16_t status = 0;
  std::string body;
};

// Console answers other than bundle files are small; a larger one is refused
// rather than read into memory.
inline constexpr size_t MAX_ANSWER_BYTES = 1 << 20;

// One request; `timeout_secs` replaces the client's own when given. Transport
// failures give Transport with the library's text; a body above `limit` gives TooLarge.
ConsoleResult<HttpAnswer> perform(const HttpClient& client, std::string_view method, const std::string& url,
                                  const std::vector<std::string>& headers, const std::optional<std::string>& body,
                                  std::optional<long> timeout_secs, size_t limit = MAX_ANSWER_BYTES);

}  // namespace report
