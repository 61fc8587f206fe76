// Loading a realistic bundle (about 90 MB of model): the cost is one read and one
// SHA-256 pass over every listed file, plus the signature and JSON checks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "infer/bundle.h"

namespace {

namespace fs = std::filesystem;

fs::path bundle_root() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / "halvesta-bench-bundle";
    if (!fs::exists(dir / "bundle" / "manifest.sig")) {
      std::string cmd = "python3 '" HALVESTA_SOURCE_DIR "/scripts/make-test-bundle' '" + (dir / "bundle").string() +
                        "' --key-dir '" + (dir / "keys").string() + "' --realistic";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return dir;
  }();
  return root;
}

void BM_LoadRealisticBundle(benchmark::State& state) {
  auto keys = infer::parse_public_keys(*core::read_file(bundle_root() / "keys" / "test.pub"));
  if (!keys) std::abort();
  for (auto _ : state) {
    auto bundle = infer::open_bundle(bundle_root() / "bundle", *keys);
    if (!bundle) state.SkipWithError(bundle.error().message().c_str());
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(fs::file_size(bundle_root() / "bundle" / "model.onnx")));
}
BENCHMARK(BM_LoadRealisticBundle)->Unit(benchmark::kMillisecond);

}  // namespace
