#pragma once
// libcurl is opened at the first request or URL check, not linked: loading it
// (with its TLS, LDAP, Kerberos and SSH libraries) and running their
// initialisers costs every command of the agent about 4 MiB and 6 ms, and only
// the console link, enrolment and app updates speak HTTP.
//
// curl_library.cpp defines the libcurl functions that report and update call
// (curl_easy_*, curl_slist_*, curl_url_*, curl_global_init, curl_free), each
// forwarding to the library's own; the callers use <curl/curl.h> as before.
// Without the library, they fail as libcurl fails without memory: a null handle,
// CURLE_FAILED_INIT, CURLUE_OUT_OF_MEMORY; curl_easy_strerror then says why.
#include <string>

namespace report::curl_library {

// The library's file name, as the loader looks it up.
inline constexpr const char* FILE_NAME = "libcurl.so.4";

// Empty when libcurl is loaded (it is opened now if it was not); otherwise why
// it cannot be, which holds for the rest of the process.
const std::string& load_failure();

// Why a call gave a null handle: the load failure, else "out of memory".
std::string null_handle_reason();

}  // namespace report::curl_library
