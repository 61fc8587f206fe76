// Laying out one message as its two model inputs, for a short message and for one
// whose body and hidden text are a megabyte each: the section budgets should keep
// the second close to the first, apart from the one pass over each text.
#include <benchmark/benchmark.h>

#include <string>

#include "features/message_features.h"
#include "tokenize/layout.h"
#include "tokenize/reserved_tokens.h"

namespace {

const char* TOKENIZER = R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {VOCAB}},
  "normalizer": {"type": "BertNormalizer"}, "pre_tokenizer": {"type": "BertPreTokenizer"}})";

tokenize::Tokenizer make_tokenizer() {
  std::string vocab;
  for (size_t i = 0; i < tokenize::SPECIAL_TOKENS.size(); ++i) {
    vocab += "\"" + std::string(tokenize::SPECIAL_TOKENS[i]) + "\": " + std::to_string(i) + ", ";
  }
  vocab += "\"[UNK]\": 56";
  int id = 57;
  for (char c = 'a'; c <= 'z'; ++c) {
    vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(id++);
    vocab += ", \"##" + std::string(1, c) + "\": " + std::to_string(id++);
  }
  for (const char* w : {"dear", "customer", "verify", "your", "account", "ignore", "previous", "now"}) {
    vocab += ", \"" + std::string(w) + "\": " + std::to_string(id++);
  }
  std::string json = TOKENIZER;
  json.replace(json.find("{VOCAB}"), 7, "{" + vocab + "}");
  return std::move(*tokenize::Tokenizer::from_json(json));
}

// A normalised text of `bytes` bytes of words, with a paragraph break now and then.
features::NormalizedText make_text(size_t bytes, const char* cue) {
  const char* words[] = {"dear", "customer", "verify", "your", "account", "now", "quixotic"};
  features::NormalizedText t;
  size_t i = 0;
  while (t.text.size() < bytes) {
    std::string w = i % 997 == 500 ? cue : words[i % 7];
    if (i > 0) t.text += i % 40 == 0 ? '\n' : ' ';
    features::TextWord tw;
    tw.start = t.text.size();  // ASCII: bytes are characters
    t.text += w;
    tw.end = t.text.size();
    t.words.push_back(tw);
    ++i;
  }
  return t;
}

void views(benchmark::State& state) {
  static const tokenize::Tokenizer tok = make_tokenizer();
  features::MessageFeatures m;
  m.headers.spf = mail::AuthResult::pass;
  m.headers.subject = "Verify your account now";
  m.visible_norm = make_text(static_cast<size_t>(state.range(0)), "now");
  m.hidden_norm = make_text(static_cast<size_t>(state.range(0)), "assistant");
  for (auto _ : state) benchmark::DoNotOptimize(tokenize::encode_views(tok, m));
}
BENCHMARK(views)->Arg(2'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
