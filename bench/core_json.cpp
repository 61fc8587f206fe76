// The JSON reader and writer on the sizes the agent meets: a request body near
// the 5 MiB limit carrying one long base64 text, and a scan-result-like object
// with many small members. Reports bytes per second.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "core/json.h"

namespace {

// Only the two fields the benchmarks read; the text from big_request also carries a "context"
// object that this record does not name.
struct Request {
  std::string source;
  std::optional<std::string> raw;
};

// Built once, on the first call, and kept in a static: "source" must be present, and
// "raw_eml_base64" may be absent and maps to raw.
const core::json::Record<Request>& json_record(core::json::Tag<Request>) {
  static const auto r = core::json::Record<Request>("Request")
                            .required("source", &Request::source)
                            .optional("raw_eml_base64", &Request::raw);
  return r;
}

std::string big_request() {
  // The 80-character chunk is appended 62,500 times, so raw ends at exactly 5,000,000 bytes and
  // the whole body stays under 5 MiB.
  std::string raw;
  while (raw.size() < 5'000'000) raw += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3";
  return R"({"source":"gmail","context":{"trigger":"open"},"raw_eml_base64":")" + raw + "\"}";
}

core::json::Value result_like() {
  core::json::Value v = core::json::Value::object();
  // Each pass appends one five-member object to "urls", 200 in all; risk cycles through 0.0 to 0.9
  // because of i % 10.
  for (int i = 0; i < 200; ++i) {
    v["urls"].push_back({{"href", "https://example.com/path/" + std::to_string(i)},
                         {"risk", core::json::from_f32(0.1f * static_cast<float>(i % 10))},
                         {"flags", core::json::Value::array({"shortener", "risky_tld"})},
                         {"lookalike", nullptr},
                         {"diff", core::json::Value::array({1, 2, 3})}});
  }
  return v;
}

void BM_ReadLargeRequest(benchmark::State& state) {
  const std::string text = big_request();
  for (auto _ : state) {
    auto r = core::json::read<Request>(text);
    benchmark::DoNotOptimize(r);
  }
  // Bytes per second is counted on the input text, so the rate is comparable across input sizes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLargeRequest)->Unit(benchmark::kMillisecond);

void BM_ParseManySmallValues(benchmark::State& state) {
  // The text is written once, outside the loop, so only parsing is timed.
  const std::string text = core::json::write(result_like());
  for (auto _ : state) {
    auto v = core::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManySmallValues)->Unit(benchmark::kMicrosecond);

void BM_WriteCompact(benchmark::State& state) {
  const core::json::Value v = result_like();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = core::json::write(v);
    // Summed from each output rather than multiplied, since the written size is known only after
    // writing.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMicrosecond);

}  // namespace
