#pragma once
// A console client for tests: trusts the roots in `ca_file` (the test console's
// own) instead of the system's. Never linked into a program.
#include <string>

#include "report/http_client.h"

namespace report {

SharedHttpClient default_http_client_for_tests(long timeout_secs, std::string ca_file);

}  // namespace report
