// Laying out messages whose body and hidden text have a hostile shape: one long
// word of punctuation-split pieces ("a@b.a@b..."), CJK text without spaces, one
// long word of letters only (one pre-token, which no window can cut) and, for
// comparison, plain words, from 1 to 4 MiB. Time and the heap's peak above
// what the message itself holds should grow no faster than the text and stay
// close to the plain text's; "peak_per_byte" is that peak over the text's bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/text.h"
#include "features/message_features.h"
#include "tokenize/layout.h"
#include "tokenize/reserved_tokens.h"

namespace {

std::atomic<size_t> live_bytes{0}, peak_bytes{0};

void note_alloc(void* p) {
  if (!p) return;
  const size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// GCC takes the free below for one of memory from `new`; these replace the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

tokenize::Tokenizer make_tokenizer() {
  std::string vocab;
  for (size_t i = 0; i < tokenize::SPECIAL_TOKENS.size(); ++i) {
    vocab += "\"" + std::string(tokenize::SPECIAL_TOKENS[i]) + "\": " + std::to_string(i) + ", ";
  }
  vocab += "\"[UNK]\": 56";
  int id = 57;
  auto add = [&](const std::string& t) { vocab += ", \"" + t + "\": " + std::to_string(id++); };
  for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c)), add("##" + std::string(1, c));
  for (const char* p : {"@", ".", ",", "!", "?", "-", ":"}) add(p);
  for (const char* w : {"the", "quick", "brown", "fox", "please", "verify", "your", "account"}) add(w);
  for (const char* c : {"您", "的", "帐", "户", "已", "被", "暂", "停", "请", "立", "即", "验", "证"}) add(c);
  std::string added;
  for (size_t i = 0; i < tokenize::SPECIAL_TOKENS.size(); ++i) {
    added += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(i) + ", \"content\": \"" +
             std::string(tokenize::SPECIAL_TOKENS[i]) + "\", \"special\": true}";
  }
  const std::string json = R"({"added_tokens": [)" + added + R"(],
    "normalizer": {"type": "BertNormalizer", "lowercase": true},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {)" + vocab + "}}}";
  auto tok = tokenize::Tokenizer::from_json(json);
  if (!tok) std::abort();
  return std::move(*tok);
}

enum Shape { Plain, LongWord, Cjk, Letters };

features::NormalizedText make_text(Shape shape, size_t bytes) {
  features::NormalizedText t;
  if (shape == Plain) {
    const char* words[] = {"the", "quick", "brown", "fox", "please", "verify", "your", "account"};
    for (size_t i = 0; t.text.size() < bytes; ++i) {
      if (i > 0) t.text += i % 40 == 0 ? '\n' : ' ';
      features::TextWord w;
      w.start = t.text.size();  // ASCII: bytes are characters
      t.text += words[i % 8];
      w.end = t.text.size();
      t.words.push_back(w);
    }
    return t;
  }
  const std::string unit = shape == LongWord ? "a@b." : shape == Cjk ? "您的帐户已被暂停请立即验证" : "abcdefghij";
  while (t.text.size() < bytes) t.text += unit;
  features::TextWord w;
  w.end = core::text::scalar_count(t.text);
  t.words.push_back(w);
  return t;
}

// Arguments: the shape, the MiB of body text and as many of hidden text.
void layout(benchmark::State& state) {
  static const tokenize::Tokenizer tok = make_tokenizer();
  const auto shape = static_cast<Shape>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1)) << 20;
  features::MessageFeatures m;
  m.headers.spf = m.headers.dkim = m.headers.dmarc = mail::AuthResult::pass;
  m.visible_norm = make_text(shape, bytes);
  m.hidden_norm = make_text(shape, bytes);
  const size_t before = live_bytes.load();
  peak_bytes.store(before);
  for (auto _ : state) benchmark::DoNotOptimize(tokenize::encode_views(tok, m));
  state.counters["peak_per_byte"] = static_cast<double>(peak_bytes.load() - before) / static_cast<double>(2 * bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * bytes));
}
BENCHMARK(layout)
    ->ArgNames({"shape", "mib"})
    ->ArgsProduct({{Plain, LongWord, Cjk, Letters}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
