#pragma once
// Small tokenizers for the tests. The character tokenizer gives one token per
// character (so token counts are character counts and spans are easy to read) and
// keeps the special tokens as added tokens, as a real bundle does.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "features/normalize.h"
#include "tokenize/reserved_tokens.h"
#include "tokenize/tokenizer.h"

namespace tokenize::testing {

inline constexpr uint32_t UNK_ID = 56;

// Vocabulary: the special tokens at 0..55, "<unk>" at 56, then one entry per
// printable ASCII character, tab and line feed.
inline nlohmann::json char_vocab() {
  nlohmann::json vocab = nlohmann::json::object();
  for (size_t i = 0; i < SPECIAL_TOKENS.size(); ++i) vocab[std::string(SPECIAL_TOKENS[i])] = i;
  vocab["<unk>"] = UNK_ID;
  uint32_t next = UNK_ID + 1;
  for (char c = ' '; c <= '~'; ++c) vocab[std::string(1, c)] = next++;
  vocab["\t"] = next++;
  vocab["\n"] = next++;
  return vocab;
}

inline nlohmann::json char_tokenizer_json(const nlohmann::json& vocab = char_vocab()) {
  nlohmann::json added = nlohmann::json::array();
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    if (it.key().size() > 1 && it.key().front() == '[') {
      added.push_back({{"id", it.value()}, {"content", it.key()}, {"single_word", false}, {"lstrip", false},
                       {"rstrip", false}, {"normalized", false}, {"special", true}});
    }
  }
  return {
      {"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}, {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "."}}}, {"behavior", "Isolated"}, {"invert", false}}},
      {"post_processor", nullptr}, {"decoder", nullptr},
      {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}}},
  };
}

inline const Tokenizer& char_tokenizer() {
  static const Tokenizer tok = [] {
    auto t = Tokenizer::from_json(char_tokenizer_json().dump());
    if (!t) throw std::runtime_error(t.error().message());
    return std::move(*t);
  }();
  return tok;
}

// Id of one printable ASCII character, tab or line feed in the character tokenizer.
inline uint32_t char_id(char c) {
  if (c == '\t') return UNK_ID + 1 + 95;
  if (c == '\n') return UNK_ID + 1 + 96;
  return UNK_ID + 1 + static_cast<uint32_t>(c - ' ');
}

inline std::vector<uint32_t> char_ids(std::string_view s) {
  std::vector<uint32_t> out;
  for (char c : s) out.push_back(char_id(c));
  return out;
}

// A normalised text made of the given words, joined by a space, or by a line feed
// where a word starts with '\n' (which is dropped from the word).
inline features::NormalizedText make_text(const std::vector<std::string>& words) {
  features::NormalizedText t;
  uint64_t pos = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    bool paragraph = !w.empty() && w[0] == '\n';
    if (paragraph) w.erase(0, 1);
    if (i > 0) {
      t.text += paragraph ? '\n' : ' ';
      ++pos;
    }
    features::TextWord tw;
    tw.start = pos;
    tw.end = pos + w.size();  // ASCII only: bytes are characters
    t.words.push_back(tw);
    t.text += w;
    pos = tw.end;
  }
  t.url_text = t.text;
  return t;
}

inline std::vector<uint32_t> ids_of(const std::vector<LayoutToken>& tokens) {
  std::vector<uint32_t> out;
  for (const auto& t : tokens) out.push_back(t.token_id);
  return out;
}

// A scratch folder under the build tree, emptied for each test that asks.
inline std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = std::filesystem::path(HALVESTA_BINARY_DIR) / "tokenize_test_scratch" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace tokenize::testing
