#pragma once
// The models of tokenizer.json: WordPiece, BPE (byte-level included, with byte
// fallback), Unigram and WordLevel. A model turns one pre-token into token ids with
// byte ranges in that pre-token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tokenizer_json {

struct ModelToken {
  uint32_t id;
  uint32_t start, end;  // bytes of the pre-token
  bool value_is_text;   // the token's text is the covered text, not the vocabulary entry
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

class Model {
 public:
  virtual ~Model() = default;
  virtual core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string_view> id_to_token(uint32_t id) const = 0;
  // One past the largest id.
  virtual size_t id_count() const = 0;
};

core::Result<std::unique_ptr<Model>> parse_model(const nlohmann::json& config);

}  // namespace tokenizer_json
