/*
 * Runs one HTTPS request per call against a shared, read-only client. build_http_client
 * initialises libcurl once per process and hands out the settings. perform makes a fresh handle,
 * collects the body up to a byte limit and maps libcurl outcomes to ConsoleError. One atomic flag,
 * shared through the client, links cancel_requests to every transfer: perform checks it before
 * starting, and the progress callback checks it while a transfer runs.
 */
#include "report/http_client.h"

#include <curl/curl.h>

#include "report/curl_easy.h"
#include "report/curl_library.h"

#include <array>

namespace report {
namespace {

// Write target for one transfer: body grows only while it fits within limit, and too_large records
// that the cap stopped it.
struct Collect {
  std::string body;
  size_t limit = 0;
  bool too_large = false;

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<Collect*>(user);
    const size_t n = size * count;
    // Written as a subtraction because body never exceeds limit, so it cannot underflow. With
    // limit 10 and 8 bytes held, a 3-byte chunk gives 3 > 2 and is refused. Returning fewer bytes
    // than given makes libcurl end the transfer with a write error.
    if (n > c->limit - c->body.size()) {
      c->too_large = true;
      return 0;
    }
    c->body.append(data, n);
    return n;
  }
};

// curl calls this at least once a second, also while it waits for the server.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(user);
  // A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // perform reports as the cancelled text.
  return cancelled != nullptr && cancelled->load() ? 1 : 0;
}

}  // namespace

void abort_on_cancel(CURL* h, const HttpClient& client) {
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, client.cancelled.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

void cancel_requests(const HttpClient& client) {
  if (client.cancelled) client.cancelled->store(true);
}

ConsoleResult<SharedHttpClient> build_http_client(long timeout_secs) {
  // As a function-local static, curl_global_init runs only on the first call and its result is
  // kept, so a failed load fails every later build too.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return ConsoleError::transport(curl_easy_strerror(init));
  return std::make_shared<const HttpClient>(HttpClient{timeout_secs, {}});
}

ConsoleResult<HttpAnswer> perform(const HttpClient& client, std::string_view method, const std::string& url,
                                  const std::vector<std::string>& headers, const std::optional<std::string>& body,
                                  std::optional<long> timeout_secs, size_t limit) {
  // Once cancelled, no handle is made and no connection is tried.
  if (client.cancelled && client.cancelled->load()) return ConsoleError::transport(std::string(CANCELLED_TEXT));
  CurlEasy e;
  if (e.h == nullptr) return ConsoleError::transport(curl_library::null_handle_reason());
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Collect collect;
  collect.limit = limit;
  const std::string m(method);
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
  // A 3xx comes back as an ordinary answer with that status instead of being followed.
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT, timeout_secs.value_or(client.timeout_secs));
  // Keeps libcurl from using signals for time-outs, which matters when requests run on several
  // threads at once.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Collect::on_data);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &collect);
  abort_on_cancel(e.h, client);
  if (!client.ca_file.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, client.ca_file.c_str());
  if (m == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (body) {
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (m == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  // No "Expect: 100-continue" round trip for larger reports.
  e.headers = curl_slist_append(e.headers, "Expect:");
  for (const auto& h : headers) e.headers = curl_slist_append(e.headers, h.c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  const CURLcode rc = curl_easy_perform(e.h);
  // Checked before rc because a capped body ends with a write error rather than CURLE_OK.
  if (collect.too_large) return ConsoleError::too_large(limit);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return ConsoleError::transport(std::string(CANCELLED_TEXT));
  if (rc != CURLE_OK)
    return ConsoleError::transport(errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  return HttpAnswer{static_cast<uint16_t>(status), std::move(collect.body)};
}

}  // namespace report
