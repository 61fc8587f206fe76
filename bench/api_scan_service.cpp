// 64 scans at once through the scan service, as the scan route sends them: each
// passes the scan gate, then waits for one of the blocking pool's threads. The
// model is the fake one, taking 100 to 300 ms per message and taking turns, as
// the ONNX session does. Counters: p50 and p99 latency of the scans answered,
// how many were answered busy, and how many took longer than the route's 10 s
// (those the route would have answered 408 after the work was done).
//
// Args: cache hits in percent, gate on (1) or off (0, every scan admitted).
// The reference is one scan at a time with the same model.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "api/state/testing/fake_model.h"
#include "api/state/scan_service.h"
#include "api/state/state.h"

namespace {

constexpr int SCANS = 64;
constexpr unsigned POOL_THREADS = 8;
constexpr auto ROUTE_TIMEOUT = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

class Pool {
 public:
  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool done_ = false;
};

std::string message(int i) {
  return "From: Ann <ann" + std::to_string(i % 7) + "@example.org>\r\nTo: you@example.net\r\nSubject: note " +
         std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.org>\r\nContent-Type: text/plain\r\n\r\nHello, here is note " + std::to_string(i) + ".\r\n";
}

std::array<uint8_t, 32> key_bytes() {
  std::array<uint8_t, 32> b{};
  b.fill(9);
  return b;
}

struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<api::state::AppState> state;

  explicit Setup(bool gate) {
    spdlog::set_level(spdlog::level::warn);
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-scan-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    api::state::AppStateConfig config{store::StoreKey(key_bytes())};
    config.data_dir = dir / "data";
    config.scan_limits.workers = POOL_THREADS;
    config.scan_limits.deadline = ROUTE_TIMEOUT;
    // Without the gate every scan is admitted.
    if (!gate) config.scan_limits.deadline = std::chrono::hours(1000);
    state = *api::state::new_app_state(std::move(config));
    auto rng = std::make_shared<std::mt19937>(17);
    auto rng_mu = std::make_shared<std::mutex>();
    (void)api::state::replace_model(*state, api::fake_model({.delay = [rng, rng_mu] {
                                                               std::lock_guard lock(*rng_mu);
                                                               return std::chrono::nanoseconds(std::chrono::milliseconds(
                                                                   std::uniform_int_distribution<int>(100, 300)(*rng)));
                                                             }}));
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct BurstResult {
  std::vector<double> latencies;  // of the scans answered with a result
  int busy = 0;
  int late = 0;  // answered after the route's time-out
  int failed = 0;
};

// 64 new messages of which `hit_percent` are in the cache already.
std::vector<std::string> prepare(api::state::AppState& st, int hit_percent, int round) {
  const int hits = SCANS * hit_percent / 100;
  std::vector<std::string> messages;
  for (int i = 0; i < SCANS; ++i) {
    const std::string raw = message(round * 1000 + i);
    if (i < hits) (void)api::state::run_scan(st, raw, "acct", "open", "test");
    messages.push_back(raw);
  }
  std::shuffle(messages.begin(), messages.end(), std::mt19937(round));
  return messages;
}

// Sends all messages at once.
BurstResult burst(api::state::AppState& st, const std::vector<std::string>& messages) {
  std::mutex mu;
  std::condition_variable all_done;
  BurstResult out;
  int finished = 0;
  Pool pool(POOL_THREADS);
  for (const std::string& raw : messages) {
    const auto start = Clock::now();
    auto ticket = st.scan_gate.try_enter();
    if (!ticket) {
      std::lock_guard lock(mu);
      ++out.busy;
      ++finished;
      continue;
    }
    pool.post([&, start, raw, t = std::make_shared<api::ScanGate::Ticket>(std::move(*ticket))] {
      auto r = api::state::run_admitted_scan(st, *t, raw, "acct", "open", "test");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::lock_guard lock(mu);
      if (r) {
        out.latencies.push_back(ms);
        if (ms > std::chrono::duration<double, std::milli>(ROUTE_TIMEOUT).count()) ++out.late;
      } else if (r.error().kind == api::state::ScanError::Kind::Busy) {
        ++out.busy;
      } else {
        ++out.failed;
      }
      ++finished;
      all_done.notify_all();
    });
  }
  std::unique_lock lock(mu);
  all_done.wait(lock, [&] { return finished == SCANS; });
  return out;
}

// The first burst meets a gate that has seen no scan yet; the second, measured,
// one a gate that learned from the first.
void BM_ConcurrentScans(benchmark::State& bench) {
  const int hit_percent = static_cast<int>(bench.range(0));
  const bool gate = bench.range(1) != 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    Setup setup(gate);
    const BurstResult cold = burst(*setup.state, prepare(*setup.state, hit_percent, 1));
    const std::vector<std::string> messages = prepare(*setup.state, hit_percent, 2);
    bench.ResumeTiming();
    const BurstResult warm = burst(*setup.state, messages);
    bench.counters["p50_ms"] = percentile(warm.latencies, 0.50);
    bench.counters["p99_ms"] = percentile(warm.latencies, 0.99);
    bench.counters["busy"] = warm.busy;
    bench.counters["over_10s"] = warm.late;
    bench.counters["failed"] = warm.failed;
    bench.counters["cold_busy"] = cold.busy;
    bench.counters["cold_over_10s"] = cold.late;
  }
}
BENCHMARK(BM_ConcurrentScans)
    ->ArgNames({"hit_pct", "gate"})
    ->Args({0, 1})
    ->Args({80, 1})
    ->Args({0, 0})
    ->Args({80, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: one scan at a time, nothing cached.
void BM_OneScanAtATime(benchmark::State& bench) {
  Setup setup(true);
  int i = 0;
  std::vector<double> latencies;
  for (auto _ : bench) {
    const auto start = Clock::now();
    auto r = api::state::run_scan(*setup.state, message(100'000 + i++), "acct", "open", "test");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    benchmark::DoNotOptimize(r);
  }
  bench.counters["p50_ms"] = percentile(latencies, 0.50);
  bench.counters["p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_OneScanAtATime)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
