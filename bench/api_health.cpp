// The agent's GET /v1/health at 64 connections (h2load over loopback) against
// reference servers started here, in the same run:
//   h2c            nghttpd --no-tls serving a file with the same body
//   h2 over TLS    nghttpd with the agent's own certificate and key
//   HTTP/1.1       a minimal Go net/http server (bench/go_health, built here)
// nghttpd gets as many threads as the agent has I/O threads; the Go server uses
// its default (one per core). Each row runs seven times, the rows interleaved
// round by round and their order reversed every other round. A ratio (agent /
// reference; above 1 means the agent serves more requests per second) is taken
// within each round, from runs next to each other in time, and the median of
// those is reported: this machine's speed drifts more between rounds than the
// two servers differ. The same is done for a 404 from the agent (the transport
// and the router's first checks alone) against the same references.
//
// On 8 cores or more the servers run on a quarter of the cores, with one I/O
// thread (and one nghttpd thread) per core as on a machine of that size, and
// h2load on the rest with a thread per core. The servers are then what limits
// the rate: with half the cores each, h2load was the limit and both servers
// measured the same. On fewer cores everything shares them.
//
// A reference that does not start (nghttpd or Go missing) shows 0 succeeded and
// a ratio of 0.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_load.h"
#include "api/routes/routes.h"
#include "api/state/state.h"
#include "api/transport/tls.h"
#include "api/transport/listener.h"

namespace {

namespace fs = std::filesystem;

constexpr int CONNECTIONS = 64;
constexpr int REQUESTS = 200'000;
constexpr int ROUNDS = 7;

enum class Protocol { H2c, Tls, Http1 };
constexpr std::array PROTOCOLS = {Protocol::H2c, Protocol::Tls, Protocol::Http1};
constexpr const char* NAMES[] = {"h2c", "tls", "h1"};

struct Servers {
  std::string client_prefix;  // puts h2load on its own cores
  int client_threads = 4;
  std::unique_ptr<api::transport::Runtime> runtime;
  std::optional<api::transport::ApiListener> plain, secure;
  uint16_t nghttpd_plain = 0, nghttpd_tls = 0, go = 0;
  unsigned io_threads = 0;
};

[[noreturn]] void fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what, message.c_str());
  std::exit(1);
}

std::shared_ptr<api::state::AppState> fresh_state() {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  api::state::AppStateConfig config{store::StoreKey(key)};
  config.data_dir = bench::scratch_dir() / "agent";
  config.agent_version = "1.1.2";
  auto state = api::state::new_app_state(std::move(config));
  if (!state) fail("state", state.error().message());
  return *state;
}

Servers& servers() {
  static Servers s = [] {
    Servers out;
    // Before any thread or child starts: they inherit the main thread's cores.
    out.io_threads = api::transport::io_threads_for_this_machine();
    if (const unsigned cpus = std::thread::hardware_concurrency(); cpus >= 8) {
      const unsigned server_cpus = cpus / 4;
      cpu_set_t servers_cpus;
      CPU_ZERO(&servers_cpus);
      for (unsigned i = 0; i < server_cpus; ++i) CPU_SET(i, &servers_cpus);
      if (::sched_setaffinity(0, sizeof servers_cpus, &servers_cpus) == 0) {
        out.client_prefix = "taskset -c " + std::to_string(server_cpus) + "-" + std::to_string(cpus - 1) + " ";
        out.client_threads = static_cast<int>(cpus - server_cpus);
        // As the agent would set itself up on a machine of that many cores.
        out.io_threads = std::max(2u, server_cpus);
      }
    }
    out.runtime = std::make_unique<api::transport::Runtime>(out.io_threads, 4);
    auto state = fresh_state();
    const std::string body = api::routes::health_reply(*state, 0).body;
    auto router = api::routes::build_router(state, *out.runtime);
    const fs::path tls_dir = bench::scratch_dir() / "tls";
    for (bool tls : {false, true}) {
      auto l = api::transport::start_listener(*out.runtime, tls ? std::optional(tls_dir) : std::nullopt, 0, router);
      if (!l.ok()) fail("start", l.error().message());
      (tls ? out.secure : out.plain) = std::move(*l);
    }

    const fs::path docs = bench::scratch_dir() / "docs";
    fs::create_directories(docs / "v1");
    std::ofstream(docs / "v1" / "health") << body;
    const std::string threads = "-n" + std::to_string(out.io_threads), htdocs = "--htdocs=" + docs.string();
    out.nghttpd_plain = bench::free_port();
    bench::start_reference({"nghttpd", "--no-tls", threads, htdocs, std::to_string(out.nghttpd_plain)},
                           out.nghttpd_plain);
    out.nghttpd_tls = bench::free_port();
    bench::start_reference({"nghttpd", threads, htdocs, std::to_string(out.nghttpd_tls),
                            (tls_dir / api::tls::SERVER_KEY_FILE).string(),
                            (tls_dir / api::tls::SERVER_CERT_FILE).string()},
                           out.nghttpd_tls);

    const fs::path go_binary = bench::scratch_dir() / "go_health";
    const std::string build = "go build -o '" + go_binary.string() + "' '" HALVESTA_SOURCE_DIR "/bench/go_health/main.go'";
    if (std::system(build.c_str()) == 0) {
      out.go = bench::free_port();
      bench::start_reference({go_binary.string(), std::to_string(out.go), body}, out.go);
    } else {
      std::fprintf(stderr, "go build failed: the HTTP/1.1 reference is missing\n");
    }
    return out;
  }();
  return s;
}

// Before exit, while everything the server threads use still exists.
void stop_servers() {
  Servers& s = servers();
  for (auto* l : {&s.plain, &s.secure}) {
    if (!*l) continue;
    (*l)->handle->graceful_stop(std::chrono::milliseconds(0));
    (*l)->handle->wait_stopped(std::chrono::seconds(5));
    l->reset();
  }
  s.runtime.reset();
}

bench::LoadResult load(Protocol p, uint16_t port, std::string_view path) {
  return bench::h2load(bench::load_args(p == Protocol::Http1, REQUESTS, CONNECTIONS, servers().client_threads),
                       bench::url(port, p == Protocol::Tls, path), servers().client_prefix);
}

uint16_t agent_port(Protocol p) {
  return p == Protocol::Tls ? servers().secure->addr.port : servers().plain->addr.port;
}

uint16_t reference_port(Protocol p) {
  switch (p) {
    case Protocol::H2c: return servers().nghttpd_plain;
    case Protocol::Tls: return servers().nghttpd_tls;
    case Protocol::Http1: return servers().go;
  }
  return 0;
}

// HALVESTA_BENCH_PROTOCOLS (say "h1,tls") limits the rows, for profiling one
// protocol at a time.
bool selected(const std::string& name) {
  const char* only = std::getenv("HALVESTA_BENCH_PROTOCOLS");
  if (!only || !*only) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find("," + name + ",") != std::string::npos;
}

// Runs by row, rounds interleaved.
struct Row {
  std::string name;
  std::function<bench::LoadResult()> run;
  std::vector<bench::LoadResult> results;

  bench::LoadResult median() {
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.rps < b.rps; });
    return results.empty() ? bench::LoadResult{} : results[results.size() / 2];
  }
};

struct Ratios {
  double median = 0, low = 0, high = 0;
};

// The agent's row over the reference's, round by round.
Ratios median_ratio(const Row& agent, const Row& reference) {
  std::vector<double> r;
  for (size_t i = 0; i < agent.results.size() && i < reference.results.size(); ++i)
    r.push_back(reference.results[i].rps > 0 ? agent.results[i].rps / reference.results[i].rps : 0.0);
  if (r.empty()) return {};
  std::sort(r.begin(), r.end());
  return {r[r.size() / 2], r.front(), r.back()};
}

void BM_HealthAgainstReferences(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Row> rows;
    for (Protocol p : PROTOCOLS) {
      const std::string n = NAMES[static_cast<int>(p)];
      if (!selected(n)) continue;
      rows.push_back({"health_" + n, [p] { return load(p, agent_port(p), "/v1/health"); }, {}});
      rows.push_back({"missing_" + n, [p] { return load(p, agent_port(p), "/v1/missing"); }, {}});
      rows.push_back({"reference_" + n, [p] { return load(p, reference_port(p), "/v1/health"); }, {}});
    }
    for (int round = 0; round < ROUNDS; ++round) {
      if (round % 2 == 0) {
        for (auto& row : rows) row.results.push_back(row.run());
      } else {
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) row->results.push_back(row->run());
      }
    }

    state.counters["io_threads"] = servers().io_threads;
    for (size_t i = 0; i < rows.size(); i += 3) {
      // Per round, before the rows are sorted for their medians.
      const auto health_ratio = median_ratio(rows[i], rows[i + 2]), missing_ratio = median_ratio(rows[i + 1], rows[i + 2]);
      const auto health = rows[i].median(), missing = rows[i + 1].median(), reference = rows[i + 2].median();
      const std::string n = rows[i].name.substr(rows[i].name.find('_') + 1);
      state.counters[n + "_health_ratio"] = health_ratio.median;
      state.counters[n + "_404_ratio"] = missing_ratio.median;
      std::printf("%-4s health %9.0f req/s p99 %6.2f ms | 404 %9.0f req/s | reference %9.0f req/s p99 %6.2f ms "
                  "(%ld ok) | health %.2fx (rounds %.2f-%.2f), 404 %.2fx (rounds %.2f-%.2f)\n",
                  n.c_str(), health.rps, health.p99_ms, missing.rps, reference.rps, reference.p99_ms,
                  reference.succeeded, health_ratio.median, health_ratio.low, health_ratio.high, missing_ratio.median,
                  missing_ratio.low, missing_ratio.high);
    }
  }
  stop_servers();
}

BENCHMARK(BM_HealthAgainstReferences)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
