/*
 * Splits the cache into SHARDS maps, each behind its own mutex, so threads working on different
 * words mostly take different locks; a word's shard depends only on its bytes, so get finds what
 * put stored.
 */
#include "tokenize/tokenizer_json_word_cache.h"

#include <algorithm>

namespace tokenizer_json {

// The capacity is split evenly across the shards, with at least one word each: a capacity of 100
// gives 6 words per shard.
WordCache::WordCache(size_t capacity) : shard_capacity_(std::max<size_t>(1, capacity / SHARDS)) {}

size_t WordCache::shard_of(std::string_view word) {
  // Cheap and spread enough: the map inside hashes the whole word anyway.
  size_t h = word.size();
  if (!word.empty()) h = h * 131 + static_cast<unsigned char>(word.front()) * 31 + static_cast<unsigned char>(word.back());
  return h % SHARDS;
}

bool WordCache::get(std::string_view word, std::vector<ModelToken>& out) const {
  if (word.size() > MAX_WORD_BYTES) return false;
  Shard& shard = shards_[shard_of(word)];
  std::lock_guard lock(shard.mutex);
  auto it = shard.words.find(word);
  if (it == shard.words.end()) return false;
  out.insert(out.end(), it->second.begin(), it->second.end());
  return true;
}

void WordCache::put(std::string_view word, const ModelToken* tokens, size_t count) const {
  if (word.size() > MAX_WORD_BYTES) return;
  Shard& shard = shards_[shard_of(word)];
  std::lock_guard lock(shard.mutex);
  // A full shard is emptied at once rather than losing one entry.
  if (shard.words.size() >= shard_capacity_) shard.words.clear();
  // try_emplace leaves an existing entry for the word untouched.
  shard.words.try_emplace(std::string(word), tokens, tokens + count);
}

}  // namespace tokenizer_json
