// The hand matcher of the byte-level pattern against the regex engine itself.
#include "tokenize/tokenizer_json_byte_level_split.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tokenize/tokenizer_json_regex.h"

namespace tokenizer_json {
namespace {

// Differential check: the ten fixed edge cases plus 3000 random strings, each up to 24 items drawn
// from a pool of letters, digits, space runs, contractions, marks, controls, emoji and unassigned
// code points, must give the same byte ranges from split_byte_level as from the compiled regex.
TEST(ByteLevelSplit, MatchesTheRegexEngine) {
  // A group around the pattern keeps Regex off the hand matcher.
  auto engine = Regex::compile("(?:" + std::string(BYTE_LEVEL_PATTERN) + ")");
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  const std::vector<std::string> pool = {
      "a", "Z", "é", "ß", "Ж", "中", "ー", "0", "9", "½", "²", "٣", "Ⅻ", " ", "  ", "\t", "\n", "\r\n", "\v", "\f",
      "\u0085", "\u00a0", "\u1680", "\u2003", "\u2028", "\u3000", "\u200b", "'", "'s", "'t", "'re", "'ve", "'m",
      "'ll", "'d", "'S", "'x", "''", "!", "?", ".", "-", "_", "$", "€", "😀", "\u0301", "\u0903", "\ufffd",
      "\x01", "\x7f", "\U000e0001", "\U0001f8ff", "\u0378", "it", "don", "2002", "http://x.y/z?a=1"};
  std::mt19937 rng(14);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1), length(0, 24);
  std::vector<std::string> texts = {"", " ", "  ", " a", "a ", "a  b", "a \t b", "don't 'll 're", "x''s", "   \n"};
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    for (size_t n = length(rng); n > 0; --n) t += pool[pick(rng)];
    texts.push_back(t);
  }
  size_t differ = 0;
  for (const auto& t : texts) {
    auto want = engine->find_all(t);
    ASSERT_TRUE(want.ok());
    std::vector<std::pair<size_t, size_t>> got;
    split_byte_level(t, got);
    // Only the first five differing texts are printed; differ still counts every one, so the final
    // check reports the full number.
    if (got != *want && ++differ <= 5) ADD_FAILURE() << "differs on \"" << t << "\"";
  }
  EXPECT_EQ(differ, 0u);
}

// The two stray bytes after "ab" come out as one two-byte piece, the space joins the letters after
// it, and the cut-off sequence at the end forms a two-byte piece of its own.
TEST(ByteLevelSplit, InvalidBytesAreCharactersOfTheirOwn) {
  std::vector<std::pair<size_t, size_t>> got;
  split_byte_level("ab\xff\xfe cd\xe2\x82", got);
  EXPECT_EQ(got, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {2, 4}, {4, 7}, {7, 9}}));
}

}  // namespace
}  // namespace tokenizer_json
