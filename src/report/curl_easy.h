#pragma once
// One libcurl request handle with its header list, freed together.
#include <curl/curl.h>

namespace report {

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

}  // namespace report
