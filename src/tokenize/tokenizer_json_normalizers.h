#pragma once
// The normalizer steps of tokenizer.json: BertNormalizer, Lowercase, NFC, NFD, NFKC,
// NFKD, StripAccents, Strip, Replace, Prepend and Sequence.
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "tokenize/tokenizer_json_regex.h"
#include "tokenize/tokenizer_json_text.h"

namespace tokenizer_json {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual core::Result<void> apply(Piece& piece) const = 0;
};

// A Split or Replace pattern: {"String": literal} or {"Regex": Oniguruma pattern}.
core::Result<Regex> parse_pattern(const nlohmann::json& pattern);

// Refuses a kind or a setting it does not implement.
core::Result<std::unique_ptr<Normalizer>> parse_normalizer(const nlohmann::json& config);

}  // namespace tokenizer_json
