#include "tokenize/reserved_tokens.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tokenize {

uint32_t special_id(std::string_view text) {
  int id = find_special_token(text);
  if (id < 0) {
    // Callers only ever name tokens of the table, so this is a bug, not input.
    std::fprintf(stderr, "assertion failed: token of the section 11.1 table (%s)\n", std::string(text).c_str());
    std::abort();
  }
  return static_cast<uint32_t>(id);
}

}  // namespace tokenize
