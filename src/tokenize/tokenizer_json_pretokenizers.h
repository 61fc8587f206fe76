#pragma once
// The pre-tokenizer steps of tokenizer.json: BertPreTokenizer, Whitespace,
// WhitespaceSplit, ByteLevel, Metaspace, Punctuation, Digits, CharDelimiterSplit,
// Split and Sequence.
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "tokenize/tokenizer_json_text.h"

namespace tokenizer_json {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces `pieces` by their finer pieces.
  virtual core::Result<void> apply(std::vector<Piece>& pieces) const = 0;
};

core::Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const nlohmann::json& config);

// The GPT-2 table from bytes to printable characters, used by ByteLevel.
char32_t byte_char(unsigned char b);

}  // namespace tokenizer_json
