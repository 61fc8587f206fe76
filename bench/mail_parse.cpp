// Parse time of hostile messages of 1, 2 and 4 MB: long header runs, deep
// multipart nesting, many parts, many encoded words. Time per byte should stay
// flat as the size doubles (the complexity fit reports O(N)).
#include <benchmark/benchmark.h>

#include <string>

#include "mail/message.h"

namespace {

constexpr size_t MB = 1 << 20;

// One To header with no "@" and no white space, plus a Subject of broken encoded words.
std::string long_headers(size_t size) {
  std::string m = "From: a@b.example\r\nTo: ";
  m.append(size / 2, 'a');
  m += "\r\nSubject: ";
  while (m.size() < size) m += "=?utf-8?q?x=?";
  return m + "\r\n\r\nbody\r\n";
}

// Many Received and Authentication-Results headers with long comment runs.
std::string many_headers(size_t size) {
  std::string m;
  while (m.size() < size) {
    m += "Received: from x (((((((((((((((( by y; Mon, 1 Jan 2024 10:00:00 +0000\r\n";
    m += "Authentication-Results: mx; x-spf=fail x-dkim=fail spf=spf=spf=dkim=\r\n";
  }
  return m + "\r\nbody\r\n";
}

// Multiparts nested far beyond the limit, each with the same text filling the size.
std::string deep_nesting(size_t size) {
  std::string open, close;
  for (int i = 0; i < 10'000 && open.size() < size / 2; ++i) {
    std::string b = "b" + std::to_string(i);
    open += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    close = "\r\n--" + b + "--\r\n" + close;
  }
  std::string leaf = "Content-Type: text/html\r\n\r\n";
  while (open.size() + leaf.size() + close.size() < size) leaf += "<p>--b1 --b2 text</p>\r\n";
  return open + leaf + close;
}

// Tiny parts far beyond the part limit, each with a named attachment.
std::string many_parts(size_t size) {
  std::string m = "Content-Type: multipart/mixed; boundary=X\r\n\r\n";
  while (m.size() < size) m += "--X\r\nContent-Type: a/b; name=f.exe\r\n\r\nxx\r\n";
  return m + "--X--\r\n";
}

template <std::string (*Build)(size_t)>
void BM_Parse(benchmark::State& state) {
  const std::string raw = Build(static_cast<size_t>(state.range(0)) * MB);
  for (auto _ : state) benchmark::DoNotOptimize(mail::parse_message(raw));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
  state.SetComplexityN(static_cast<int64_t>(raw.size()));
}

#define MAIL_BENCH(fn) \
  BENCHMARK(BM_Parse<fn>)->Name("parse_message/" #fn)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)

MAIL_BENCH(long_headers);
MAIL_BENCH(many_headers);
MAIL_BENCH(deep_nesting);
MAIL_BENCH(many_parts);

}  // namespace
