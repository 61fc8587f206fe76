// The double-array trie and the word cache behind the models.
#include "tokenize/tokenizer_json_trie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenize/tokenizer_json_word_cache.h"

namespace tokenizer_json {
namespace {

// Every key (and every prefix that is a key) found along `text`, as (length, value).
std::vector<std::pair<size_t, uint32_t>> prefixes(const ByteTrie& trie, std::string_view text) {
  std::vector<std::pair<size_t, uint32_t>> out;
  ByteTrie::State s = ByteTrie::root();
  // The walk stops at the first byte with no edge, so a key is reported only while every byte
  // before it matched; NONE marks states on the way that are not keys.
  for (size_t i = 0; i < text.size() && trie.step(s, static_cast<unsigned char>(text[i])); ++i) {
    if (trie.value(s) != ByteTrie::NONE) out.emplace_back(i + 1, trie.value(s));
  }
  return out;
}

// The keys include a repeated key, high bytes, an embedded NUL and an empty key; "\xff" alone
// finds nothing because only the two-byte key exists, and the NUL is an ordinary byte on the way
// to value 6.
TEST(ByteTrie, FindsEveryKeyThatPrefixesAText) {
  const std::string with_nul("a\0b", 3);
  const ByteTrie trie({{"a", 1},
                       {"ab", 2},
                       {"abc", 3},
                       {"b", 4},
                       {"ab", 99},  // a repeated key keeps its first value
                       {"\xff\xfe", 5},
                       {with_nul, 6},
                       {"", 7},  // ignored
                       {"\xe2\x96\x81x", 8}});
  struct Case {
    std::string text;
    std::vector<std::pair<size_t, uint32_t>> want;
  };
  const Case cases[] = {
      {"abcd", {{1, 1}, {2, 2}, {3, 3}}},
      {"abx", {{1, 1}, {2, 2}}},
      {"b", {{1, 4}}},
      {"c", {}},
      {"", {}},
      {"\xff\xfe\xfd", {{2, 5}}},
      {"\xff", {}},
      {with_nul + "c", {{1, 1}, {3, 6}}},
      {"\xe2\x96\x81xy", {{4, 8}}},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixes(trie, c.text), c.want) << c.text;

  // walk follows a whole string, leaving s on "ab" with its first value 2, and returns false when
  // a byte has no edge.
  ByteTrie::State s = ByteTrie::root();
  EXPECT_TRUE(trie.walk(s, "ab"));
  EXPECT_EQ(trie.value(s), 2u);
  s = ByteTrie::root();
  EXPECT_FALSE(trie.walk(s, "ac"));
}

TEST(ByteTrie, EmptyAndDenseKeySets) {
  const ByteTrie empty;
  for (int c = 0; c < 256; ++c) {
    ByteTrie::State s = ByteTrie::root();
    EXPECT_FALSE(empty.step(s, static_cast<unsigned char>(c)));
  }
  // All 65,536 two-byte keys and all single bytes: every slot of the array in use.
  std::vector<std::string> keys;
  // Each single byte is pushed just before its 256 two-byte keys, so a key's value is its index in
  // keys, which the lookup compares with i.
  for (int a = 0; a < 256; ++a) {
    keys.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) keys.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  std::vector<std::pair<std::string_view, uint32_t>> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], static_cast<uint32_t>(i));
  const ByteTrie dense(entries);
  size_t found = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    ByteTrie::State s = ByteTrie::root();
    found += dense.walk(s, keys[i]) && dense.value(s) == i;
  }
  EXPECT_EQ(found, keys.size());
  ByteTrie::State s = ByteTrie::root();
  // Every two-byte prefix of "abc" exists, but no three-byte key, so the walk fails.
  EXPECT_FALSE(dense.walk(s, "abc"));
}

// A 64-entry cache fed 5000 distinct words may keep any subset, but at least one and at most 64,
// and each kept entry must come back exactly.
TEST(WordCache, KeepsExactTokensWithinItsBound) {
  const WordCache cache(64);
  auto tokens_for = [](size_t i) {
    return std::vector<ModelToken>{{static_cast<uint32_t>(i), 0, 1, false}, {static_cast<uint32_t>(i + 1), 1, 3, true}};
  };
  for (size_t i = 0; i < 5000; ++i) {
    const auto t = tokens_for(i);
    cache.put("word" + std::to_string(i), t.data(), t.size());
  }
  size_t kept = 0;
  for (size_t i = 0; i < 5000; ++i) {
    // get appends after what is already there: a hit gives three tokens with the sentinel first, a
    // miss leaves only the sentinel.
    std::vector<ModelToken> got{{7, 7, 7, false}};  // what get appends to stays
    if (!cache.get("word" + std::to_string(i), got)) {
      EXPECT_EQ(got.size(), 1u);
      continue;
    }
    ++kept;
    const auto want = tokens_for(i);
    ASSERT_EQ(got.size(), 3u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(got[k + 1].id, want[k].id);
      EXPECT_EQ(got[k + 1].start, want[k].start);
      EXPECT_EQ(got[k + 1].end, want[k].end);
      EXPECT_EQ(got[k + 1].value_is_text, want[k].value_is_text);
    }
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 64u);

  // A word one byte longer than MAX_WORD_BYTES is not stored, so get misses right after put.
  const std::string long_word(WordCache::MAX_WORD_BYTES + 1, 'x');
  const auto t = tokens_for(1);
  cache.put(long_word, t.data(), t.size());
  std::vector<ModelToken> got;
  EXPECT_FALSE(cache.get(long_word, got));
}

}  // namespace
}  // namespace tokenizer_json
