// Recording scans and cache lookups through the store, each beside a reference:
// the same row written or read with bare SQLite calls on the same file (no
// encryption, no JSON check, no e-mail summary). Counters are operations per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/random.h"
#include "store/scans.h"

namespace {

namespace fs = std::filesystem;

// Returns the same fixed key on every call, so each benchmark, including the bare SQLite ones that
// first create their file through store::open, opens its database with one key.
store::StoreKey key() {
  std::array<uint8_t, 32> b{};
  b[0] = 1;
  return store::StoreKey(b);
}

// A scan result of typical size (about 4 KB of JSON).
std::string result_json() {
  // Builds 30 identical reason objects; the `if (i)` skips the comma before the first, so the
  // array stays valid JSON.
  std::string j = "{\"reasons\":[";
  for (int i = 0; i < 30; ++i) {
    if (i) j += ',';
    j += "{\"code\":\"SENDER_AUTH_FAIL\",\"severity\":\"high\",\"text\":\"The sender could not be verified "
         "and the message asks you to act now.\",\"evidence_refs\":[]}";
  }
  return j + "]}";
}

// The temporary directory lives as long as one benchmark run; the destructor removes it with the
// database inside, so runs never share a file.
struct Dir {
  fs::path path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
};

// Rows differ only through i: message_hash, cache_key and ts_unix (1,700,000,000 + i) are unique
// per row, and the cached lookups rebuild the same cache key and time from the index. Every tenth
// row (i = 0, 10, 20, ...) is labelled "dangerous".
store::ScanRow row(int64_t i) {
  store::ScanRow r;
  r.scan_id = core::uuid_v4();
  r.message_hash = std::string(64, 'a') + std::to_string(i);
  r.cache_key = "cache-" + std::to_string(i);
  r.account_hash = std::string(64, 'b');
  r.ts_unix = 1'700'000'000 + i;
  r.sender_ref = std::string(64, 'c');
  r.sender_domain = "example.com";
  r.label = i % 10 ? "safe" : "dangerous";
  r.type_label = "phishing";
  r.tactics = {"urgency", "authority"};
  r.bundle_version = "2026.1.0";
  r.provider = "gmail";
  r.total_ms = 40;
  return r;
}

void BM_RecordScan(benchmark::State& state) {
  Dir dir;
  auto s = store::open(dir.path / "orvik.db", key());
  if (!s) return state.SkipWithError(s.error().message().c_str());
  std::string json = result_json();
  int64_t i = 0;
  for (auto _ : state) {
    // i++ gives each iteration a new row, so no insert repeats an earlier key.
    auto r = store::record_scan(**s, row(i++), json);
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  // kIsRate divides the iteration count by the elapsed time, giving operations per second.
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Reference: the same row and a blob of the same size, one bare INSERT per transaction.
void BM_RecordScanBareSqlite(benchmark::State& state) {
  Dir dir;
  { auto s = store::open(dir.path / "orvik.db", key()); }
  sqlite3* db = nullptr;
  sqlite3_open((dir.path / "orvik.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO scans (scan_id, message_hash, cache_key, account_hash, ts_unix, sender_ref, "
                     "sender_domain, label, malicious_prob, type_label, tactics, injection_prob, bundle_version, "
                     "explanation, scan_trigger, provider, total_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0.1, "
                     "?9, '[\"urgency\",\"authority\"]', 0.0, ?10, ?11, 'open', 'gmail', 40)",
                     -1, &st, nullptr);
  // The blob is bound as ?11, the explanation column, so the bare insert writes a payload
  // comparable to the store's.
  std::string blob(result_json().size() + 28, 'x');
  int64_t i = 0;
  for (auto _ : state) {
    store::ScanRow r = row(i++);
    // SQLITE_TRANSIENT makes SQLite copy each value, since r is destroyed at the end of the
    // iteration.
    sqlite3_bind_text(st, 1, r.scan_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.message_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.cache_key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, r.account_hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, r.ts_unix);
    sqlite3_bind_text(st, 6, r.sender_ref.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, r.sender_domain.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, r.label.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 9, r.type_label.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 10, r.bundle_version.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 11, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
    // Reset lets the same prepared statement run again; the next iteration overwrites every
    // binding.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

constexpr int64_t CACHE_ROWS = 20'000;

void BM_CachedScan(benchmark::State& state) {
  Dir dir;
  auto s = store::open(dir.path / "orvik.db", key());
  if (!s) return state.SkipWithError(s.error().message().c_str());
  std::string json = result_json();
  // Errors while filling are ignored; a row that was not written shows up later as a "cache miss"
  // skip.
  for (int64_t i = 0; i < CACHE_ROWS; ++i) (void)store::record_scan(**s, row(i), json);
  int64_t i = 0;
  for (auto _ : state) {
    // 7919 has no factor 2 or 5, the only prime factors of 20,000, so k visits every key once per
    // 20,000 iterations in scattered order: 0, 7919, 15838, 3757, ...
    int64_t k = (i++ * 7919) % CACHE_ROWS;
    auto r = store::cached_scan(**s, "cache-" + std::to_string(k), std::string(64, 'b'), 1'700'000'000 + k, 86'400);
    // An error or an empty result both end the run, so the timing only covers hits.
    if (!r || !*r) return state.SkipWithError("cache miss");
    benchmark::DoNotOptimize(r);
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Reference: the same lookup with bare SQLite, reading the blob without decrypting it.
void BM_CachedScanBareSqlite(benchmark::State& state) {
  Dir dir;
  {
    auto s = store::open(dir.path / "orvik.db", key());
    std::string json = result_json();
    for (int64_t i = 0; i < CACHE_ROWS; ++i) (void)store::record_scan(**s, row(i), json);
  }
  sqlite3* db = nullptr;
  sqlite3_open((dir.path / "orvik.db").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT scan_id, message_hash, cache_key, account_hash, ts_unix, sender_ref, sender_domain, "
                     "label, malicious_prob, type_label, tactics, injection_prob, bundle_version, explanation, "
                     "scan_trigger, provider, total_ms FROM scans WHERE cache_key = ?1 AND account_hash = ?2 AND "
                     "ts_unix >= ?3 ORDER BY ts_unix DESC LIMIT 1",
                     -1, &st, nullptr);
  std::string account(64, 'b');
  int64_t i = 0;
  for (auto _ : state) {
    int64_t k = (i++ * 7919) % CACHE_ROWS;
    std::string cache_key = "cache-" + std::to_string(k);
    sqlite3_bind_text(st, 1, cache_key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, account.c_str(), -1, SQLITE_TRANSIENT);
    // The lower bound is one day before the row's own time, so row k always qualifies; for k =
    // 3757 the bound is 1,699,917,357.
    sqlite3_bind_int64(st, 3, 1'700'000'000 + k - 86'400);
    if (sqlite3_step(st) != SQLITE_ROW) return state.SkipWithError("cache miss");
    // Column 13 is explanation; its bytes are copied before the reset, after which SQLite's
    // pointer no longer holds.
    std::string blob(static_cast<const char*>(sqlite3_column_blob(st, 13)), sqlite3_column_bytes(st, 13));
    benchmark::DoNotOptimize(blob);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Real time is used because CPU time of the benchmark thread would leave out time spent waiting on
// disk writes and reads.
BENCHMARK(BM_RecordScan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RecordScanBareSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CachedScan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CachedScanBareSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
