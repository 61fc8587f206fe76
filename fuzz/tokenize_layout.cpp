// The two model views of any message, laid out with a small WordPiece tokenizer
// that holds the special tokens at their fixed ids. Checks the views' shape.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "features/message_features.h"
#include "tokenize/layout.h"
#include "tokenize/reserved_tokens.h"
#include "tokenize/tokenizer.h"

namespace {

const tokenize::Tokenizer& fuzz_tokenizer() {
  // Special tokens take ids from 0 in SPECIAL_TOKENS order, then come [UNK], each printable ASCII
  // character with its ## continuation, and a few whole words. So a lowercased ASCII word of up to
  // 100 characters can split into known pieces.
  static const tokenize::Tokenizer tokenizer = [] {
    nlohmann::json vocab = nlohmann::json::object();
    int id = 0;
    for (auto t : tokenize::SPECIAL_TOKENS) vocab[std::string(t)] = id++;
    vocab["[UNK]"] = id++;
    // Two ids per character: the 94 characters from '!' to '~' add 188 entries.
    for (char c = '!'; c <= '~'; ++c) {
      vocab[std::string(1, c)] = id++;
      vocab["##" + std::string(1, c)] = id++;
    }
    for (const char* w : {"the", "account", "verify", "password", "click", "here", "bank", "http", "www"})
      vocab[w] = id++;
    nlohmann::json doc = {
        {"version", "1.0"},
        {"added_tokens", nlohmann::json::array()},
        {"normalizer", {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                        {"strip_accents", nullptr}, {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
                   {"max_input_chars_per_word", 100}, {"vocab", vocab}}},
    };
    // A definition that fails to load aborts the whole run, since every input needs it.
    auto t = tokenize::load_tokenizer_text(doc.dump(), "fuzz-tokenizer.json");
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      std::abort();
    }
    return std::move(*t);
  }();
  return tokenizer;
}

void check(const tokenize::ModelInput& in) {
  // Whatever the message, both views must have exactly MAX_TOKENS positions in each per-token
  // array, four flags per token and 55 structural features.
  constexpr size_t n = tokenize::MAX_TOKENS;
  if (in.input_ids.size() != n || in.attention_mask.size() != n || in.stream_ids.size() != n ||
      in.url_index.size() != n || in.token_flags.size() != n * 4 || in.structural_features.size() != 55)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Arbitrary bytes go straight to the message analysis, with a default-constructed second
  // argument.
  const features::MessageFeatures f = features::analyse_message(raw, {});
  auto [full, visible] = tokenize::encode_views(fuzz_tokenizer(), f);
  check(full);
  check(visible);
  return 0;
}
