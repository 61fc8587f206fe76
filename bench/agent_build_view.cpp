// The app window's refresh over a store of 10^5 e-mails (one scan each, a
// quarter of them from the list view, five providers, spread one a minute over
// the last ten weeks): build_view alone, and the full refresh that reads the
// snapshot from the agent state and the store, builds the view and writes its
// JSON. The reference is the status snapshot of GET /v1/status over the same
// state, the other per-refresh read of these counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/state/testing/fake_model.h"
#include "api/state/state.h"
#include "api/state/status.h"
#include "app_model/app_refresh.h"
#include "app_model/app_view_builder.h"
#include "bulk_emails.h"
#include "api/state/client_checks.h"
#include "api/state/milestones.h"
#include "app_model/app_time.h"
#include "store/records.h"
#include "store/statistics.h"

namespace {

namespace fs = std::filesystem;
using namespace halvesta_agent::app_model;

constexpr int64_t EMAILS = 100'000;
constexpr int64_t STEP = 60;
constexpr int64_t LAST = 1'790'000'000;
// With 100,000 e-mails one minute apart, FIRST is 99,999 × 60 = 5,999,940 s (about ten weeks)
// before LAST, so the last e-mail falls exactly at LAST.
constexpr int64_t FIRST = LAST - (EMAILS - 1) * STEP;

// Each call builds the same key, so the state reopened in the constructor opens the store with the
// key it was created with.
store::StoreKey key() {
  std::array<uint8_t, 32> b{};
  b[0] = 3;
  return store::StoreKey(b);
}

struct Agent {
  fs::path dir;
  // The wall clock stands one hour after the last e-mail; inputs() and the snapshot reads use the
  // same LAST + 3'600, and the two must stay equal.
  core::ManualClock wall{LAST + 3'600};
  std::shared_ptr<api::state::AppState> state;

  // The first make() creates the store, and the state is released before fill_emails writes
  // orvik.db directly. The second make() then opens the filled store, and the model and clients
  // are added through it.
  Agent() {
    std::string t = (fs::temp_directory_path() / "agent-view-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    state = make();  // creates the store
    state.reset();
    bench::fill_emails(dir / "orvik.db", EMAILS, FIRST, STEP, "yahoo");
    state = make();
    if (!api::state::replace_model(*state, api::fake_model({.bundle_version = "2.0.0"})))
      throw std::runtime_error("model");
    // n is static and counts across the loop, so the three clients get the ids client-1 to
    // client-3, two of them of the same kind.
    for (const char* kind : {"native-host", "outlook-addin", "outlook-addin"}) {
      static int n = 0;
      std::string id = "client-" + std::to_string(++n);
      if (!store::upsert_client(*state->store, id, kind, "hash-" + id, FIRST)) throw std::runtime_error("client");
    }
  }
  // The state is released before its directory is removed, so nothing still uses the store files
  // when they go.
  ~Agent() {
    state.reset();
    fs::remove_all(dir);
  }

  std::shared_ptr<api::state::AppState> make() {
    api::state::AppStateConfig config(key());
    config.data_dir = dir;
    config.agent_version = "1.1.2";
    config.wall_clock = &wall;
    auto made = api::state::new_app_state(std::move(config));
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }

};

// The store is built once, on the first call. Each benchmark calls this before its timed loop, so
// the fill stays out of every measurement.
Agent& agent() {
  static Agent a;
  return a;
}

SnapshotInputs inputs() {
  SnapshotInputs in;
  in.now = static_cast<uint64_t>(LAST + 3'600);
  in.native_host_registered = true;
  return in;
}

void BM_BuildView(benchmark::State& st) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The snapshot is read once, before timing, so the loop measures build_view alone.
  const ShellSnapshot snapshot = fill_snapshot(*agent().state, inputs()).snapshot;
  // A count other than 100,000 means the store was not filled as set up, and the row would measure
  // the wrong data.
  if (snapshot.totals.all != EMAILS) return st.SkipWithError("store not filled");
  for (auto _ : st) benchmark::DoNotOptimize(build_view(snapshot));
}

void BM_FullRefresh(benchmark::State& st) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto& state = *agent().state;
  // Each iteration repeats every store read, the view build and the JSON write. A warning from
  // fill_snapshot ends the row instead of timing a partial refresh.
  for (auto _ : st) {
    auto filled = fill_snapshot(state, inputs());
    if (!filled.warnings.empty()) return st.SkipWithError(filled.warnings.front().c_str());
    benchmark::DoNotOptimize(view_to_json(build_view(filled.snapshot)));
  }
}

// The same agent state read through the status snapshot gives the reference row, with no view or
// JSON step.
void BM_StatusSnapshotReference(benchmark::State& st) {
  auto& state = *agent().state;
  for (auto _ : st) {
    auto status = api::state::status_snapshot(state);
    if (!status) return st.SkipWithError("status");
    benchmark::DoNotOptimize(*status);
  }
}

// Each store read of the snapshot on its own, to show where a refresh spends its time.
void BM_SnapshotRead(benchmark::State& st, bool (*read)(api::state::AppState&, int64_t now)) {
  auto& state = *agent().state;
  for (auto _ : st) {
    // A failed read ends the row, because an error path would not measure the cost of the read.
    if (!read(state, LAST + 3'600)) return st.SkipWithError("read failed");
  }
}

BENCHMARK_CAPTURE(BM_SnapshotRead, emails_since, [](api::state::AppState& s, int64_t now) {
  // The window is the day before now. Now is an hour past the last e-mail, so it holds about
  // (86,400 − 3,600) / 60 + 1 = 1,381 e-mails.
  return bool(store::emails_since(*s.store, now - 86'400));
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotRead, email_day_counts, [](api::state::AppState& s, int64_t now) {
  auto b = day_windows(now);
  // The day window bounds are copied into the vector that email_day_counts takes.
  return bool(store::email_day_counts(*s.store, std::vector<int64_t>(b.begin(), b.end())));
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotRead, label_totals, [](api::state::AppState& s, int64_t) {
  return bool(store::label_totals(*s.store));
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotRead, provider_stats, [](api::state::AppState& s, int64_t) {
  return bool(store::provider_stats(*s.store));
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotRead, list_clients, [](api::state::AppState& s, int64_t) {
  return bool(store::list_clients(*s.store));
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotRead, due_milestones, [](api::state::AppState& s, int64_t now) {
  return bool(api::state::due_milestones(*s.store, now));
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotRead, recent_total_ms, [](api::state::AppState& s, int64_t) {
  return bool(store::recent_total_ms(*s.store, TYPICAL_SCAN_SAMPLE));
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotRead, model_and_checks, [](api::state::AppState& s, int64_t) {
  // The model info and the native-host check time are timed together in one row.
  return api::state::model_info(s).has_value() && api::state::last_check_time(s, "native-host") != 1;
})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BuildView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusSnapshotReference)->Unit(benchmark::kMillisecond);

}  // namespace
