#include "report/curl_library.h"

#include <dlfcn.h>

#include <cstdarg>

#include <curl/curl.h>

#include "platform/shared_library.h"

namespace report::curl_library {
namespace {

// The library's own functions, found once by name.
struct Functions {
  std::string failure;
  decltype(&::curl_global_init) global_init = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

// Keeps the first missing name as the failure.
template <typename F>
void find(void* handle, const char* name, F& slot, std::string& failure) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (slot == nullptr && failure.empty()) failure = std::string(FILE_NAME) + " has no " + name;
}

Functions open_library() {
  Functions f;
  // Never closed: handles and URLs it made may live until the process ends.
  auto opened = platform::open_shared_library(FILE_NAME);
  if (!opened) {
    f.failure = opened.error().message();
    return f;
  }
  void* handle = *opened;
  std::string& e = f.failure;
  find(handle, "curl_global_init", f.global_init, e);
  find(handle, "curl_easy_setopt", f.easy_setopt, e);
  find(handle, "curl_easy_getinfo", f.easy_getinfo, e);
  find(handle, "curl_easy_init", f.easy_init, e);
  find(handle, "curl_easy_perform", f.easy_perform, e);
  find(handle, "curl_easy_cleanup", f.easy_cleanup, e);
  find(handle, "curl_easy_strerror", f.easy_strerror, e);
  find(handle, "curl_slist_append", f.slist_append, e);
  find(handle, "curl_slist_free_all", f.slist_free_all, e);
  find(handle, "curl_free", f.free, e);
  find(handle, "curl_url", f.url, e);
  find(handle, "curl_url_cleanup", f.url_cleanup, e);
  find(handle, "curl_url_set", f.url_set, e);
  find(handle, "curl_url_get", f.url_get, e);
  find(handle, "curl_url_strerror", f.url_strerror, e);
  return f;
}

const Functions& functions() {
  static const Functions f = open_library();
  return f;
}

// Null when the library is not there.
const Functions* library() {
  const Functions& f = functions();
  return f.failure.empty() ? &f : nullptr;
}

}  // namespace

const std::string& load_failure() { return functions().failure; }

std::string null_handle_reason() {
  const std::string& why = load_failure();
  return why.empty() ? "out of memory" : why;
}

}  // namespace report::curl_library

// The entry points, with the signatures of <curl/curl.h>. The names are in
// parentheses where the header makes them type-checking macros.
using report::curl_library::library;

// The header fixes an enumeration as the last named parameter before the
// variable ones; its type is int-sized, so va_start is sound (libcurl's own
// definitions are the same).
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_global_init(long flags) {
  const auto* f = library();
  return f ? f->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto* f = library();
  return f ? f->easy_init() : nullptr;
}

// The third argument's type follows from the option's range, as libcurl reads it.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const auto* f = library();
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Data and function pointers alike: one pointer-sized argument.
    rc = f->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = f->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = f->easy_setopt(handle, option, va_arg(args, curl_blob*));
  }
  va_end(args);
  return rc;
}

// Every kind of information is written through one pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  const auto* f = library();
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return f->easy_getinfo(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) {
  const auto* f = library();
  return f ? f->easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  if (const auto* f = library()) f->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  if (const auto* f = library()) return f->easy_strerror(code);
  return report::curl_library::load_failure().c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto* f = library();
  return f ? f->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* f = library()) f->slist_free_all(list);
}

void curl_free(void* p) {
  if (const auto* f = library()) f->free(p);
}

CURLU* curl_url() {
  const auto* f = library();
  return f ? f->url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto* f = library()) f->url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const auto* f = library();
  return f ? f->url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  const auto* f = library();
  return f ? f->url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  if (const auto* f = library()) return f->url_strerror(code);
  return report::curl_library::load_failure().c_str();
}
