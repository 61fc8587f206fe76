// render_html throughput on real mail and on hostile shapes, from the HTML
// bodies that bench/render_mail.py writes:
//
//   bench/render_mail.py DIR && HALVESTA_BENCH_HTML=DIR build/rel/bench_render_mail
//
// Corpus renders every HTML part of the SpamAssassin corpus; Shape/<name>
// renders one 4 MiB hostile body. Both report bytes per second; run one
// shape alone (--benchmark_filter) to read its peak memory from outside.
// bench/render_mail_compare.py does both for several builds in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/rendered.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::is_directory(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void render_all(benchmark::State& state, const std::vector<std::string>& bodies) {
  size_t bytes = 0;
  for (const auto& b : bodies) bytes += b.size();
  for (auto _ : state) {
    for (const auto& b : bodies) benchmark::DoNotOptimize(render::render_html(b));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void register_all() {
  const char* dir = std::getenv("HALVESTA_BENCH_HTML");
  if (!dir) return;
  auto corpus = std::make_shared<std::vector<std::string>>();
  for (const auto& p : files_in(fs::path(dir) / "corpus")) corpus->push_back(read_file(p));
  if (!corpus->empty()) {
    benchmark::RegisterBenchmark("Corpus", [corpus](benchmark::State& st) { render_all(st, *corpus); })
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& p : files_in(fs::path(dir) / "shapes")) {
    auto body = std::make_shared<std::vector<std::string>>(1, read_file(p));
    benchmark::RegisterBenchmark(("Shape/" + p.stem().string()).c_str(),
                                 [body](benchmark::State& st) { render_all(st, *body); })
        ->Unit(benchmark::kMillisecond);
  }
}

const int registered = (register_all(), 0);

}  // namespace
