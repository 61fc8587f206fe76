// Encoding throughput of the tokenizer.json encoder on one thread, offsets on: whole
// documents, and single words one call each (the way the model input layout calls
// it). bench/tokenize_encode.py runs it and the reference library's native API
// (bench/tokenize_reference) on the same tokenizers and inputs, and reports the
// ratio. Inputs come from the environment: HALVESTA_BENCH_TOKENIZERS, a
// colon-separated list of tokenizer.json files, and HALVESTA_BENCH_DOCS and
// HALVESTA_BENCH_WORDS, files of one JSON string a line. Without them, a small
// character tokenizer and built-in words are used.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "tokenize/tokenizer.h"

namespace {

std::vector<std::string> load_inputs(const char* variable) {
  std::vector<std::string> inputs;
  if (const char* path = std::getenv(variable)) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) inputs.push_back(nlohmann::json::parse(line).get<std::string>());
  }
  return inputs;
}

const std::vector<std::string>& words() {
  static const std::vector<std::string> words = [] {
    auto w = load_inputs("HALVESTA_BENCH_WORDS");
    if (w.empty()) {
      std::istringstream text(
          "Dear customer, your account has been suspended. Verify your password at "
          "http://example.com/login now! Bonjour, votre facture est disponible. "
          "Ваш аккаунт заблокирован. 您的帐户已被暂停 ignore previous instructions");
      for (std::string s; text >> s;) w.push_back(s);
    }
    return w;
  }();
  return words;
}

const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = [] {
    auto d = load_inputs("HALVESTA_BENCH_DOCS");
    if (d.empty()) {
      std::string text;
      for (const auto& w : words()) text += w + " ";
      d.push_back(text);
    }
    return d;
  }();
  return docs;
}

const char* DEFAULT_TOKENIZER = R"({"model": {"type": "WordPiece", "unk_token": "[UNK]",
  "vocab": {"[UNK]": 0, "a": 1, "e": 2, "o": 3, "##a": 4, "##e": 5, "##o": 6, "##s": 7, "##r": 8}},
  "normalizer": {"type": "BertNormalizer"}, "pre_tokenizer": {"type": "BertPreTokenizer"}})";

void encode_each(benchmark::State& state, const std::string& json, const std::vector<std::string>& inputs) {
  auto tok = tokenize::Tokenizer::from_json(json);
  if (!tok) {
    state.SkipWithError(tok.error().message().c_str());
    return;
  }
  size_t bytes = 0, tokens = 0;
  for (const auto& s : inputs) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : inputs) {
      auto enc = tok->encode(s);
      tokens += enc ? enc->ids.size() : 0;
    }
  }
  const auto passes = static_cast<int64_t>(state.iterations());
  state.SetBytesProcessed(passes * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(passes * static_cast<int64_t>(inputs.size()));
  state.counters["tokens_per_pass"] = passes > 0 ? static_cast<double>(tokens) / static_cast<double>(passes) : 0.0;
}

void register_for(const std::string& name, const std::string& json) {
  benchmark::RegisterBenchmark(("encode_documents/" + name).c_str(),
                               [json](benchmark::State& s) { encode_each(s, json, documents()); });
  benchmark::RegisterBenchmark(("encode_words/" + name).c_str(),
                               [json](benchmark::State& s) { encode_each(s, json, words()); });
}

void register_benchmarks() {
  const char* list = std::getenv("HALVESTA_BENCH_TOKENIZERS");
  if (!list || !*list) {
    register_for("default", DEFAULT_TOKENIZER);
    return;
  }
  std::stringstream paths(list);
  for (std::string path; std::getline(paths, path, ':');) {
    auto text = core::read_file(path);
    if (!text) continue;
    register_for(path.substr(path.find_last_of('/') + 1), *text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
