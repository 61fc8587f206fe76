// What the differential test against the reference library cannot show: refusals,
// hostile definitions and inputs, and concurrent use.
#include "tokenize/tokenizer_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace tokenizer_json {
namespace {

// Smallest WordLevel definition, with "<unk>" at 0, "a" at 1 and "b" at 2; the pre-tokenizer
// defaults to null so each test can plug in its own.
nlohmann::json word_level(nlohmann::json pre_tokenizer = nullptr) {
  return {{"model", {{"type", "WordLevel"}, {"vocab", {{"<unk>", 0}, {"a", 1}, {"b", 2}}}, {"unk_token", "<unk>"}}},
          {"pre_tokenizer", pre_tokenizer}};
}

// Each case must be refused by from_json with a known message; a want ending in '*' is compared
// only up to the star, leaving the rest of the message (such as the regex engine's wording) open.
TEST(TokenizerJson, RefusesWhatItDoesNotImplement) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  auto with = [](const char* key, nlohmann::json v) {
    auto j = word_level();
    j[key] = std::move(v);
    return j.dump();
  };
  // A document of nothing but empty arrays nested 100 deep, refused for its depth rather than for
  // its content.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const Case cases[] = {
      {"normalizer", with("normalizer", {{"type", "Precompiled"}}), "unsupported normalizer Precompiled"},
      {"pre-tokenizer", with("pre_tokenizer", {{"type", "UnicodeScripts"}}), "unsupported pre-tokenizer UnicodeScripts"},
      {"post-processor", with("post_processor", {{"type", "Mystery"}}), "unsupported post-processor Mystery"},
      {"bad regex", with("pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "("}}}, {"behavior", "Isolated"}}),
       "invalid pattern (*"},
      {"dropout", R"({"model": {"type": "BPE", "vocab": {}, "merges": [], "dropout": 0.1}})",
       "BPE dropout is not supported*"},
      {"merge outside vocab", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
       "BPE merge token b is not in the vocabulary"},
      {"deep", deep, "JSON nested too deeply"},
      {"not an object", "[]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json(c.text);
    // Asserting here stops the test before error() would be read from a tokenizer that loaded.
    ASSERT_FALSE(tok.ok()) << c.name;
    std::string want = c.want, got = tok.error().message();
    if (want.back() == '*') {
      want.pop_back();
      got = got.substr(0, want.size());
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// "(a+)+b" backtracks exponentially on a run of 'a' with no 'b' after it; "aab" still encodes,
// while 5000 'a's must come back as an error instead of hanging.
TEST(TokenizerJson, RunawayPatternFailsTheEncodeInsteadOfStalling) {
  auto config = word_level({{"type", "Split"}, {"pattern", {{"Regex", "(a+)+b"}}}, {"behavior", "Isolated"}});
  auto tok = Tokenizer::from_json(config.dump());
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_TRUE(tok->encode("aab").ok());
  EXPECT_FALSE(tok->encode(std::string(5000, 'a')).ok());
}

TEST(TokenizerJson, InvalidUtf8ReadsAsReplacementCharacters) {
  // WhitespaceSplit makes the two bad bytes one word, which is not in the vocabulary, so it
  // encodes to unk id 0 between "a" and "b".
  auto tok = Tokenizer::from_json(word_level({{"type", "WhitespaceSplit"}}).dump());
  ASSERT_TRUE(tok.ok());
  auto enc = tok->encode("a \xff\xfe b");
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->ids, (std::vector<uint32_t>{1, 0, 2}));
  // The unknown word's offsets 2..4 cover the two bad bytes of the input.
  EXPECT_EQ(enc->offsets[1], (std::pair<size_t, size_t>{2, 4}));
}

// Pieces of a Unigram model trained on mail. Runs of "#" and "+" score the same
// in several orders of pieces; which order wins depends on the last bits of the
// scores as the reference library reads them from this text.
constexpr const char* TIED_UNIGRAM = R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": [
  ["<unk>", 0.0], ["▁", -1.6682424414484345], ["+", -6.795322366992447], ["#", -8.008050563806428],
  ["▁#", -8.240085313852173], ["▁###", -9.402250403093099], ["++++++++++++++++", -9.67786193897749],
  ["++", -9.81131494846678], ["################", -10.355163698157789], ["▁+++", -10.62564594084923],
  ["############", -10.925059923930643], ["+++++++++++++++", -11.064283688506265],
  ["###############", -11.15235720737041], ["###", -11.744795502788486], ["++++++++++", -11.972184969737025],
  ["▁++++++", -12.017718870467773]]}})";

TEST(TokenizerJson, UnigramTiesFallAsTheReferenceReadsItsScores) {
  auto tok = Tokenizer::from_json(TIED_UNIGRAM);
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  struct Case {
    std::string text;
    std::vector<uint32_t> ids;
    std::vector<std::pair<size_t, size_t>> offsets;
  };
  // The reference's output; correctly rounded scores give 5 13 8 and 1 2 14.
  const Case cases[] = {
      {"▁" + std::string(22, '#'), {5, 8, 13}, {{0, 4}, {4, 20}, {20, 23}}},
      {"▁" + std::string(11, '+'), {1, 14, 2}, {{0, 1}, {1, 11}, {11, 12}}},
  };
  // Offsets count characters here: "▁" plus 22 '#' is 23 characters, split as "▁###" (id 5, 0..4),
  // sixteen '#' (id 8, 4..20) and "###" (id 13, 20..23); the '+' case splits 12 characters as 1,
  // 10 and 1.
  for (const auto& c : cases) {
    auto enc = tok->encode(c.text);
    ASSERT_TRUE(enc.ok()) << c.text;
    EXPECT_EQ(enc->ids, c.ids) << c.text;
    EXPECT_EQ(enc->offsets, c.offsets) << c.text;
  }

  // Scores in exponent form keep their magnitude: "a" costs next to nothing, "c"
  // a great deal.
  auto tiny = Tokenizer::from_json(R"({"model": {"type": "Unigram", "unk_id": 0,
      "vocab": [["<unk>", 0.0], ["a", -1e-300], ["b", -1.0], ["ab", -1.5], ["c", -1e+22], ["cb", -3.0]]}})");
  ASSERT_TRUE(tiny.ok()) << tiny.error().message();
  // With "a" at -1e-300, "a" + "b" scores about -1.0 and beats "ab" at -1.5, giving ids 1 2; with
  // "c" at -1e22, "c" + "b" is far worse than "cb" at -3.0, giving id 5.
  auto ab = tiny->encode("ab");
  auto cb = tiny->encode("cb");
  ASSERT_TRUE(ab.ok() && cb.ok());
  EXPECT_EQ(ab->ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(cb->ids, (std::vector<uint32_t>{5}));
}

// clean_text drops the characters the reference treats as control or format, plus private use; a
// dropped character leaves "x" alone (id 1), a kept one makes "x" and that character one unknown
// word (id 0).
TEST(TokenizerJson, BertNormalizerRemovesTheControlCharactersTheReferenceKnows) {
  auto tok = Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "vocab": {"<unk>": 0, "x": 1}, "unk_token": "<unk>"},
          "normalizer": {"type": "BertNormalizer", "clean_text": true, "lowercase": false},
          "pre_tokenizer": {"type": "WhitespaceSplit"}})");
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  struct Case {
    const char* text;
    bool removed;
  };
  const Case cases[] = {
      {"x\u00ad", true},       // soft hyphen, Cf
      {"x\u200b", true},       // zero width space, Cf
      {"x\U000E0001", true},   // language tag, Cf
      {"x\u0085", true},       // next line, Cc
      {"x\ue000", true},       // private use
      {"x\u074c", false},      // unassigned
      {"x\u0378", false},      // unassigned
      {"x\u08e2", false},      // Cf only since a later Unicode version
      {"x\u2065", false},      // unassigned in the middle of the format block
      {"x\U0001F8FF", false},  // unassigned
  };
  for (const auto& c : cases) {
    auto enc = tok->encode(c.text);
    ASSERT_TRUE(enc.ok()) << c.text;
    EXPECT_EQ(enc->ids, (std::vector<uint32_t>{c.removed ? 1u : 0u})) << c.text;
  }
}

// Four threads each encode the same 200-fold text 20 times on one shared tokenizer; every run must
// match the single-threaded result in ids and offsets.
TEST(TokenizerJson, ConcurrentEncodesAgree) {
  auto tok = Tokenizer::from_json(
      R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "abab": 3}, "merges": ["a b", "ab ab"]},
          "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\s+"}, "behavior": "Removed"}})");
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  std::string text;
  for (int i = 0; i < 200; ++i) text += "abab ab ba ";
  const auto want = tok->encode(text);
  ASSERT_TRUE(want.ok());
  std::vector<std::thread> threads;
  // Each thread adds only to its own slot of same, so the counts need no lock and are read after
  // every join.
  std::vector<int> same(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto got = tok->encode(text);
        same[static_cast<size_t>(t)] += got.ok() && got->ids == want->ids && got->offsets == want->offsets;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, (std::vector<int>(4, 20)));
}

}  // namespace
}  // namespace tokenizer_json
