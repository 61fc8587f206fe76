/*
 * Reads the device's bundle assignment through the shared JSON request path, and downloads one
 * bundle file over its own curl handle so the body can be capped while it streams. Download is the
 * state shared by the header and write callbacks: the header callback decides at the end of each
 * header block whether the answer is final, successful and within the cap, and the write callback
 * keeps only successful bodies. After the transfer, the cap is checked first, then curl's result,
 * then the status is mapped to the console's usual error kinds.
 */
#include "report/bundle_requests.h"

#include <curl/curl.h>

#include "report/curl_easy.h"
#include "report/curl_library.h"

#include <array>
#include <limits>

namespace report {
namespace {

// Collects a 2xx body under the cap. Curl calls on_header for every header line
// and on_data for every chunk; the status and declared length are known once
// the header block of the final answer has ended.
struct Download {
  CURL* handle = nullptr;
  uint64_t limit = 0;
  std::string body;
  bool headers_done = false;
  bool success = false;
  bool too_large = false;

  // Called at the blank line that ends a header block; 1xx blocks are skipped.
  bool headers_ended() {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx block, such as 100 Continue, leaves every flag unset, so the next block is
    // judged afresh.
    if (status < 200) return true;
    headers_done = true;
    success = status <= 299;
    if (!success) return true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        static_cast<uint64_t>(length) > limit) {
      too_large = true;
      // Returning false makes on_header return 0, which makes curl stop the transfer; too_large is
      // set first so the caller reports the cap rather than a transport error.
      return false;
    }
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
      if (!d->headers_ended()) return 0;
    }
    return n;
  }

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* d = static_cast<Download*>(user);
    const size_t n = size * count;
    // Error answers are not kept: only their status is used.
    if (!d->success) return n;
    // Written as a subtraction so it cannot overflow; body.size() never exceeds limit. With limit
    // 10 and 8 bytes held, a 3-byte chunk is refused and a 2-byte chunk fills the body exactly, so
    // a file of exactly the limit passes.
    if (n > d->limit - d->body.size()) {
      d->too_large = true;
      return 0;
    }
    d->body.append(data, n);
    return n;
  }
};

}  // namespace

ConsoleResult<BundleAssignment> read_bundle_assignment(const core::json::Value& answer) {
  auto read = core::json::read_value<BundleAssignment>(answer);
  if (!read) return ConsoleError::transport("unexpected answer: " + read.error().message());
  return std::move(*read);
}

ConsoleResult<std::optional<BundleAssignment>> bundle_assignment(const ConsoleClient& client) {
  auto answer = HALVESTA_TRY(send_json(client, "GET", "bundle", std::nullopt));
  // A 204 answer means no bundle is assigned.
  if (answer.first == 204) return std::optional<BundleAssignment>{};
  auto read = HALVESTA_TRY(read_bundle_assignment(answer.second));
  return std::optional<BundleAssignment>{std::move(read)};
}

ConsoleResult<std::string> fetch_bundle_file(const ConsoleClient& client, std::string_view version,
                                             std::string_view file, uint64_t limit, long timeout_secs) {
  const std::string url = client.base_url + "/api/v1/agents/" + client.enrolment.device_id + "/bundle/" +
                          std::string(version) + "/" + std::string(file);
  // Clamps the limit to size_t where size_t is narrower than 64 bits; only the error message uses
  // this value.
  const size_t shown_limit =
      limit > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max() : static_cast<size_t>(limit);
  if (client.http->cancelled && client.http->cancelled->load())
    return ConsoleError::transport(std::string(CANCELLED_TEXT));
  CurlEasy e;
  if (e.h == nullptr) return ConsoleError::transport(curl_library::null_handle_reason());
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Download download;
  download.handle = e.h;
  download.limit = limit;
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 3xx answer drops its body and ends as a server error below.
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT, timeout_secs);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, &Download::on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &download);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Download::on_data);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &download);
  abort_on_cancel(e.h, *client.http);
  if (!client.http->ca_file.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, client.http->ca_file.c_str());
  const std::string auth = "Authorization: Bearer " + client.enrolment.device_key;
  e.headers = curl_slist_append(e.headers, auth.c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  const CURLcode rc = curl_easy_perform(e.h);
  // Checked before rc, because a cap abort also leaves curl with a failure code.
  if (download.too_large) return ConsoleError::too_large(shown_limit);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return ConsoleError::transport(std::string(CANCELLED_TEXT));
  if (rc != CURLE_OK)
    return ConsoleError::transport(errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return std::move(download.body);
  if (status == 401) return ConsoleError::unauthorized();
  if (status >= 400 && status <= 499)
    return ConsoleError::refused(static_cast<uint16_t>(status), "bundle_file",
                                 std::string(file) + " of " + std::string(version));
  return ConsoleError::server(static_cast<uint16_t>(status));
}

}  // namespace report
