/*
 * Builds a client that trusts only ca_file's roots, with the given time-out and a fresh cancel
 * flag.
 */
#include "report/testing/http_client_for_tests.h"

#include <memory>
#include <utility>

namespace report {

SharedHttpClient default_http_client_for_tests(long timeout_secs, std::string ca_file) {
  return std::make_shared<const HttpClient>(HttpClient{timeout_secs, std::move(ca_file)});
}

}  // namespace report
