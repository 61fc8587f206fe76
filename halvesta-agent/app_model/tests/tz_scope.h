#pragma once
// Runs a test in a given time zone and puts the process's zone back after it.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace halvesta_agent::testing {

class TzScope {
 public:
  explicit TzScope(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TzScope() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  TzScope(const TzScope&) = delete;
  TzScope& operator=(const TzScope&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace halvesta_agent::testing
