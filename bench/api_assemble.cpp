// Assembly time of the largest posts the body limit lets through: a long HTML
// body, many attachments with huge posted sizes, many header fields. Time per
// byte should stay flat as the post doubles (the complexity fit reports O(N)).
#include <benchmark/benchmark.h>

#include <string>

#include "api/routes/message_from_parts.h"

namespace {

constexpr size_t MB = 1 << 20;

api::assemble::Parts long_body(size_t size) {
  api::assemble::Parts p;
  while (p.html.size() < size) p.html += "<p>----=_Orvik_ boundary-like text</p>\r\n";
  p.attachments = {{"a.pdf", "application/pdf", 10}};
  return p;
}

// Far beyond the hundred attachments that are written; each claims a huge size.
api::assemble::Parts many_attachments(size_t size) {
  api::assemble::Parts p;
  p.text = "see attached";
  for (size_t used = 0; used < size; used += 80)
    p.attachments.push_back({"invoice " + std::to_string(used) + ".pdf", "Application/PDF ", UINT64_MAX});
  return p;
}

api::assemble::Parts many_headers(size_t size) {
  api::assemble::Parts p;
  p.text = "hi";
  for (size_t used = 0; used < size; used += 60) p.headers.push_back({" X Name: ", "a value\r\nwith a line break"});
  return p;
}

template <api::assemble::Parts (*Build)(size_t)>
void BM_Assemble(benchmark::State& state) {
  const api::assemble::Parts parts = Build(static_cast<size_t>(state.range(0)) * MB);
  const size_t size = api::assemble::parts_json(parts).size();
  for (auto _ : state) benchmark::DoNotOptimize(api::assemble::assemble_message(parts));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.SetComplexityN(static_cast<int64_t>(size));
}

#define ASSEMBLE_BENCH(fn)                                                                                          \
  BENCHMARK(BM_Assemble<fn>)->Name("assemble_message/" #fn)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond) \
      ->Complexity(benchmark::oN)

ASSEMBLE_BENCH(long_body);
ASSEMBLE_BENCH(many_attachments);
ASSEMBLE_BENCH(many_headers);

}  // namespace
