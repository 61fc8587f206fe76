// Scans through the whole local API against the same scans through the scan
// service alone, with a real model bundle (scripts/make-test-bundle --realistic).
//
// Each client is a thread that sends its scans one after another: over the API
// as POST /v1/scan on its own kept-alive connection (HTTP/1.1, or HTTP/2 with
// prior knowledge), through the router, the bearer check, the scan gate and the
// scan pool; through the service as the same gate and pool without HTTP, JSON
// or base64. Every message differs (no cache hits). Counters: scans per second,
// p50 and p99 latency, busy answers; the API rows add `api_share_p50`, the part
// of the API's median latency that the service alone does not have, measured
// against the service row of the same client count in the same run.
//
//   HALVESTA_BENCH_BUNDLE=DIR bench_api_routes
// (HALVESTA_BENCH_DEBUG=1 prints the first failure of each client.)
// DIR must verify against the build's trusted keys: configure the benchmark
// build with -DHALVESTA_EXTRA_TRUSTED_KEYS=<the test key> (scripts/demo shows how).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "api/state/pairing.h"
#include "api/routes/routes.h"
#include "api/state/scan_service.h"
#include "api/state/state.h"
#include "core/encoding.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned SCAN_WORKERS = 4;
constexpr int MIN_SCANS = 32;
constexpr int SCANS_PER_CLIENT = 2;
constexpr int WARM_UP_SCANS = 4;

enum Path { Service = 0, Http1 = 1, Http2 = 2 };

std::string sample() {
  static const std::string text = [] {
    std::ifstream in(HALVESTA_SOURCE_DIR "/src/features/tests/data/phish.eml", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}

// A message of its own for every scan, so that none is answered from the cache.
std::string message(uint64_t n) { return "X-Bench-Serial: " + std::to_string(n) + "\r\n" + sample(); }

struct Agent {
  fs::path dir;
  std::unique_ptr<api::transport::Runtime> runtime;
  std::shared_ptr<api::state::AppState> state;
  std::optional<api::transport::ApiListener> listener;
  std::string bearer;
  std::string error;

  Agent() {
    const char* bundle = std::getenv("HALVESTA_BENCH_BUNDLE");
    if (bundle == nullptr) {
      error = "set HALVESTA_BENCH_BUNDLE to a bundle folder (scripts/make-test-bundle OUT --realistic)";
      return;
    }
    spdlog::set_level(spdlog::level::warn);
    std::string tmpl = (fs::temp_directory_path() / "bench-routes-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::array<uint8_t, 32> key{};
    key.fill(7);
    api::state::AppStateConfig config{store::StoreKey(key)};
    config.data_dir = dir / "data";
    config.bundle_dir = fs::path(bundle);
    config.scan_limits.workers = SCAN_WORKERS;
    auto made = api::state::new_app_state(std::move(config));
    if (!made) {
      error = made.error().message();
      return;
    }
    state = std::move(*made);
    if (!api::state::model_loaded(*state)) {
      error = "the bundle did not load (is its key trusted by this build?)";
      return;
    }
    runtime = std::make_unique<api::transport::Runtime>(2, SCAN_WORKERS);
    auto started = api::transport::start_listener(*runtime, std::nullopt, 0, api::routes::build_router(state, *runtime));
    if (!started) {
      error = started.error().message();
      return;
    }
    listener = std::move(*started);
    bearer = "Authorization: Bearer " + api::state::issue_client_token(*state, "bench-1", "outlook-addin").value();
    // The first runs of a fresh ONNX session are slower; keep them out of every row.
    for (int i = 0; i < WARM_UP_SCANS; ++i) (void)api::state::run_scan(*state, message(1'000'000 + i), "", "open", "eml");
  }
  ~Agent() {
    if (listener) {
      listener->handle->graceful_stop(std::chrono::milliseconds(0));
      listener->handle->wait_stopped(std::chrono::seconds(5));
    }
    runtime.reset();
    state.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
};

Agent& agent() {
  static Agent a;
  return a;
}

struct Outcome {
  std::vector<double> ms;  // answered scans
  int busy = 0;
  int failed = 0;
};

std::atomic<uint64_t> serial{1};

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One client on one connection.
Outcome api_client(Path path, uint16_t port, int scans) {
  Outcome out;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, agent().bearer.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/scan";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   path == Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // libcurl 7.88 fails the second request of a reused prior-knowledge HTTP/2
  // connection ("Error in the HTTP2 framing layer", fixed in curl 8.0), so each
  // HTTP/2 scan opens its own connection; on loopback that costs well under a
  // millisecond against a scan's hundreds.
  if (path == Http2) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  for (int i = 0; i < scans; ++i) {
    const std::string body =
        R"({"source":"eml","raw_eml_base64":")" + core::base64::encode(message(serial++)) + R"("})";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    const auto t0 = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && status == 200) out.ms.push_back(ms);
    else if (status == 503) ++out.busy;
    else {
      if (out.failed++ == 0 && std::getenv("HALVESTA_BENCH_DEBUG"))
        std::fprintf(stderr, "scan failed: %s, status %ld\n", curl_easy_strerror(rc), status);
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// The same scans through the gate and a pool of the same size, without HTTP.
Outcome service_client(boost::asio::thread_pool& pool, int scans) {
  Outcome out;
  auto& st = *agent().state;
  for (int i = 0; i < scans; ++i) {
    std::string raw = message(serial++);
    const auto t0 = Clock::now();
    auto ticket = st.scan_gate.try_enter();
    if (!ticket) {
      ++out.busy;
      continue;
    }
    std::promise<bool> done;
    boost::asio::post(pool, [&] {
      auto r = api::state::run_admitted_scan(st, *ticket, raw, "", "open", "eml");
      done.set_value(r.ok());
    });
    const bool ok = done.get_future().get();
    if (ok) out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    else ++out.failed;
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::mutex service_mu;
std::map<int, double> service_p50;  // by client count, from this run

void BM_Scans(benchmark::State& state) {
  Agent& a = agent();
  if (!a.error.empty()) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  const auto path = static_cast<Path>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const int per_client = std::max(SCANS_PER_CLIENT, (MIN_SCANS + clients - 1) / clients);
  boost::asio::thread_pool pool(SCAN_WORKERS);
  Outcome all;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::future<Outcome>> runs;
    const auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
      runs.push_back(std::async(std::launch::async, [&] {
        return path == Service ? service_client(pool, per_client) : api_client(path, a.listener->addr.port, per_client);
      }));
    }
    for (auto& r : runs) {
      Outcome o = r.get();
      all.ms.insert(all.ms.end(), o.ms.begin(), o.ms.end());
      all.busy += o.busy;
      all.failed += o.failed;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  pool.join();
  const double p50 = percentile(all.ms, 0.5);
  state.counters["scans_per_s"] = static_cast<double>(all.ms.size()) / seconds;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = percentile(all.ms, 0.99);
  state.counters["busy"] = all.busy;
  state.counters["failed"] = all.failed;
  std::lock_guard lock(service_mu);
  if (path == Service) {
    service_p50[clients] = p50;
  } else if (auto it = service_p50.find(clients); it != service_p50.end() && p50 > 0) {
    state.counters["api_share_p50"] = (p50 - it->second) / p50;
  }
}

// The service rows run first, so that each API row finds its reference.
BENCHMARK(BM_Scans)
    ->ArgNames({"path", "clients"})
    ->ArgsProduct({{Service, Http1, Http2}, {1, 16, 64}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
