// Encoding in windows against encoding whole, on the tokenizers and texts that
// make_cases.py writes: the first and last tokens must be the whole encode's, id
// for id and offset for offset, whether the windows are cut wherever a cut is
// allowed or sized as the encoder chooses.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"
#include "tokenize/tokenizer_json.h"

namespace {

using tokenizer_json::Encoding;
using tokenizer_json::Tokenizer;

Encoding head_of(const Encoding& e, size_t n) {
  n = std::min(n, e.ids.size());
  return {{e.ids.begin(), e.ids.begin() + static_cast<ptrdiff_t>(n)},
          {e.offsets.begin(), e.offsets.begin() + static_cast<ptrdiff_t>(n)}};
}

Encoding tail_of(const Encoding& e, size_t n) {
  n = std::min(n, e.ids.size());
  return {{e.ids.end() - static_cast<ptrdiff_t>(n), e.ids.end()},
          {e.offsets.end() - static_cast<ptrdiff_t>(n), e.offsets.end()}};
}

bool same(const Encoding& a, const Encoding& b) { return a.ids == b.ids && a.offsets == b.offsets; }

struct Checker {
  int checks = 0, failures = 0;

  void check(const std::string& name, const Tokenizer& tok, const std::string& text, const std::vector<size_t>& counts,
             const std::vector<size_t>& windows) {
    auto whole = tok.encode(text);
    if (!whole) return;  // failures are the differential test's concern
    for (size_t count : counts) {
      for (size_t window : windows) {
        auto head = tok.encode_head(text, count, window);
        auto tail = tok.encode_tail(text, count, window);
        checks += 2;
        if (!head || !same(*head, head_of(*whole, count))) report(name, text, "head", count, window);
        if (!tail || !same(*tail, tail_of(*whole, count))) report(name, text, "tail", count, window);
      }
    }
  }

  void report(const std::string& name, const std::string& text, const char* side, size_t count, size_t window) {
    ++failures;
    if (failures <= 20) {
      std::fprintf(stderr, "MISMATCH %s %s count %zu window %zu on %s\n", name.c_str(), side, count, window,
                   nlohmann::json(text.size() > 300 ? text.substr(0, 300) + "..." : text).dump().c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CASES_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::ifstream in(dir + "/cases.jsonl");
  if (!in) {
    std::fprintf(stderr, "cannot read %s/cases.jsonl\n", dir.c_str());
    return 2;
  }
  std::map<std::string, std::vector<std::string>> texts;
  std::string line;
  while (std::getline(in, line)) {
    auto c = nlohmann::json::parse(line);
    texts[c["tokenizer"].get<std::string>()].push_back(c["text"].get<std::string>());
  }
  Checker checker;
  std::mt19937 rng(12);
  int cutting = 0;
  for (const auto& [name, corpus] : texts) {
    auto json_text = core::read_file(dir + "/" + name);
    if (!json_text) return std::fprintf(stderr, "%s: %s\n", name.c_str(), json_text.error().message().c_str()), 1;
    auto tok = Tokenizer::from_json(*json_text);
    if (!tok) return std::fprintf(stderr, "%s: %s\n", name.c_str(), tok.error().message().c_str()), 1;
    // Long texts of random corpus texts run together, some with a space between:
    // added tokens, multi-piece words and byte fallbacks fall on every kind of cut.
    std::vector<std::string> long_texts;
    size_t cuts = 0;
    for (int round = 0; round < 3; ++round) {
      std::string text;
      while (text.size() < 3000) {
        text += corpus[rng() % corpus.size()];
        if (rng() % 3 == 0) text += ' ';
      }
      for (size_t pos = 1; pos < text.size(); ++pos) cuts += tok->cuts_at(text, pos);
      long_texts.push_back(std::move(text));
    }
    if (cuts == 0) {
      // Encoded whole whatever the window: once is enough.
      checker.check(name, *tok, long_texts[0], {1, 60}, {0});
    } else {
      // Every text alone, cut wherever allowed.
      for (const std::string& text : corpus) checker.check(name, *tok, text, {0, 1, 3, SIZE_MAX}, {1});
      for (const std::string& text : long_texts) {
        checker.check(name, *tok, text, {1, 60, SIZE_MAX}, {300});
        checker.check(name, *tok, text, {1, 60}, {0, 1});
      }
    }
    cutting += cuts > 0;
    std::printf("%s: %zu cuts allowed in the long texts\n", name.c_str(), cuts);
  }
  std::printf("%d of %d window checks agree; %d tokenizers allow cuts\n", checker.checks - checker.failures,
              checker.checks, cutting);
  // BERT-style, byte-level and whitespace word-level definitions all allow cuts.
  return checker.failures == 0 && cutting >= 3 ? 0 : 1;
}
