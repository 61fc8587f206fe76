#pragma once
// Oniguruma patterns for the Split and Replace steps and the byte-level split.
// Oniguruma backtracks, so every search carries a retry limit: a pattern that
// runs away on one piece of text fails that encode instead of stalling it.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tokenizer_json {

class Regex {
 public:
  static core::Result<Regex> compile(std::string_view pattern);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Byte ranges of the successive non-overlapping matches in `text` (UTF-8); an
  // empty match right after the previous match is skipped.
  core::Result<std::vector<std::pair<size_t, size_t>>> find_all(std::string_view text) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Oniguruma pattern that matches `literal` exactly.
std::string escape_literal(std::string_view literal);

}  // namespace tokenizer_json
