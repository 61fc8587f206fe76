#include "mail/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace mail::patterns {

namespace {

const RE2& compile(const char* pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto* re = new RE2(pattern, options);  // kept for the life of the process
  if (!re->ok()) {
    std::fprintf(stderr, "mail: pattern %s does not compile: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return *re;
}

}  // namespace

// Function-local statics: initialised once even when threads arrive together.
const RE2& encoded_word() {
  static const RE2& re = compile("=\\?([^?" HALVESTA_MAIL_SPACE_CLASS "]+)\\?([bBqQ])\\?([^?" HALVESTA_MAIL_SPACE_CLASS "]*)\\?=");
  return re;
}

const RE2& angle_address() {
  static const RE2& re = compile("<([^<>]*)>");
  return re;
}

const RE2& bare_address() {
  static const RE2& re = compile("[^" HALVESTA_MAIL_SPACE_CLASS "<>,;:()\"]+@[^" HALVESTA_MAIL_SPACE_CLASS "<>,;:()\"]+");
  return re;
}

const RE2& quoted_string() {
  static const RE2& re = compile("\"[^\"]*\"");
  return re;
}

const RE2& message_id_domain() {
  static const RE2& re = compile("<[^<>@]*@([^<>]+)>");
  return re;
}

const RE2& auth_statement() {
  static const RE2& re = compile("(spf|dkim|dmarc)[ \\t]*=[ \\t]*([a-z]+)");
  return re;
}

}  // namespace mail::patterns
