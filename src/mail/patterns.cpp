#include "mail/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace mail::patterns {

namespace {

// Unicode White_Space plus U+2800, as a character-class body: RE2's \s is ASCII only.
#define SPACE_CLASS \
  "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{2800}"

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
  static const RE2& re = compile("=\\?([^?" SPACE_CLASS "]+)\\?([bBqQ])\\?([^?" SPACE_CLASS "]*)\\?=");
  return re;
}

const RE2& angle_address() {
  static const RE2& re = compile("<([^<>]*)>");
  return re;
}

const RE2& bare_address() {
  static const RE2& re = compile("[^" SPACE_CLASS "<>,;:()\"]+@[^" SPACE_CLASS "<>,;:()\"]+");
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
