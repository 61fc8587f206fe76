// The show-window signal from the signaller's call to the agent's waiting
// thread waking up, the path a second start or /v1/open-app takes. The goal is
// well under 100 ms per signal; the "goal_ratio" counter is the time per signal
// divided by 100 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "paths/show_event.h"

namespace {

using namespace std::chrono_literals;

void BM_SignalWakesWaiter(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hv-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::filesystem::path runtime = tmpl;
  const std::filesystem::path data = runtime / "data";
  platform::UserContext user{[&](const char* name) -> std::optional<std::string> {
                               if (std::string_view(name) == "XDG_RUNTIME_DIR") return runtime.string();
                               return std::nullopt;
                             },
                             [] { return std::optional<std::string>(); }};
  auto event = paths::create_show_event(data, user);
  if (!event) {
    state.SkipWithError(event.error().message().c_str());
    return;
  }
  std::atomic<uint64_t> wakes{0};
  std::thread waiter([&] {
    for (;;) {
      auto r = event->wait();
      if (!r || !*r) return;
      wakes.fetch_add(1, std::memory_order_release);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t before = wakes.load(std::memory_order_acquire);
    auto sent = paths::signal_show_event(data, 0ms, user);
    if (!sent || !*sent) {
      state.SkipWithError(sent ? "signal not delivered" : sent.error().message().c_str());
      break;
    }
    while (wakes.load(std::memory_order_acquire) == before) std::this_thread::yield();
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  event->stop();
  waiter.join();
  std::filesystem::remove_all(runtime);
  if (state.iterations() > 0) state.counters["goal_ratio"] = spent.count() / static_cast<double>(state.iterations()) / 0.1;
}
BENCHMARK(BM_SignalWakesWaiter)->UseRealTime();

}  // namespace
