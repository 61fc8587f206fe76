#pragma once
// One libcurl request handle with its header list, freed together.
#include <curl/curl.h>

namespace report {

struct HttpClient;

struct CurlEasy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  CurlEasy() = default;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  ~CurlEasy() {
    curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

// Makes the transfer on `h` end with CURLE_ABORTED_BY_CALLBACK within about a
// second of cancel_requests on `client`, also while it waits for the server.
void abort_on_cancel(CURL* h, const HttpClient& client);

}  // namespace report
