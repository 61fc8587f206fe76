#pragma once
// A bounded cache of model output for whole words, shared by the threads that
// encode with one tokenizer. Mail repeats its words, and a cached word skips the
// model's work; it is what keeps BPE fast.
#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenize/tokenizer_json_models.h"

namespace tokenizer_json {

class WordCache {
 public:
  // Words longer than this are never kept; they rarely come back.
  static constexpr size_t MAX_WORD_BYTES = 256;

  explicit WordCache(size_t capacity);

  // Appends the tokens kept for `word` to `out`; false when it is not kept.
  bool get(std::string_view word, std::vector<ModelToken>& out) const;
  // Keeps `tokens` for `word`. A full part of the cache starts over, so words that
  // stop coming back do not hold it forever.
  void put(std::string_view word, const ModelToken* tokens, size_t count) const;

 private:
  static constexpr size_t SHARDS = 16;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<ModelToken>, StringHash, std::equal_to<>> words;
  };
  static size_t shard_of(std::string_view word);
  size_t shard_capacity_;
  mutable std::array<Shard, SHARDS> shards_;
};

}  // namespace tokenizer_json
