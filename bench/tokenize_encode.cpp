// Encoding throughput of the tokenizer.json encoder, one word per call, the way the
// model input layout calls it. bench/tokenize_encode.py runs the reference library
// on the same tokenizers and words and reports the ratio; it passes the inputs as
// HALVESTA_BENCH_TOKENIZERS (a colon-separated list of tokenizer.json files) and
// HALVESTA_BENCH_WORDS (one word a line). Without them, a small character tokenizer
// and built-in words are used.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "tokenize/tokenizer.h"

namespace {

std::vector<std::string> load_words() {
  std::vector<std::string> words;
  if (const char* path = std::getenv("HALVESTA_BENCH_WORDS")) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) words.push_back(line);
  }
  if (words.empty()) {
    std::istringstream text(
        "Dear customer, your account has been suspended. Verify your password at "
        "http://example.com/login now! Bonjour, votre facture est disponible. "
        "Ваш аккаунт заблокирован. 您的帐户已被暂停 ignore previous instructions");
    for (std::string w; text >> w;) words.push_back(w);
  }
  return words;
}

const char* DEFAULT_TOKENIZER = R"({"model": {"type": "WordPiece", "unk_token": "[UNK]",
  "vocab": {"[UNK]": 0, "a": 1, "e": 2, "o": 3, "##a": 4, "##e": 5, "##o": 6, "##s": 7, "##r": 8}},
  "normalizer": {"type": "BertNormalizer"}, "pre_tokenizer": {"type": "BertPreTokenizer"}})";

void encode_words(benchmark::State& state, std::string json) {
  auto tok = tokenize::Tokenizer::from_json(json);
  if (!tok) {
    state.SkipWithError(tok.error().message().c_str());
    return;
  }
  const auto words = load_words();
  size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& w : words) {
      auto enc = tok->encode(w);
      tokens += enc ? enc->ids.size() : 0;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
  state.counters["tokens_per_word"] =
      static_cast<double>(tokens) / static_cast<double>(state.iterations() * words.size());
}

int register_benchmarks() {
  const char* list = std::getenv("HALVESTA_BENCH_TOKENIZERS");
  if (!list || !*list) {
    benchmark::RegisterBenchmark("encode_words/default", encode_words, std::string(DEFAULT_TOKENIZER));
    return 0;
  }
  std::stringstream paths(list);
  for (std::string path; std::getline(paths, path, ':');) {
    auto text = core::read_file(path);
    if (!text) continue;
    std::string name = path.substr(path.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(("encode_words/" + name).c_str(), encode_words, *text);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
