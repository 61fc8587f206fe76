// The ten statistics queries over stores of 10^5 and 10^6 e-mails (one scan
// each, a quarter of them from the list view, five providers), side by side:
// "old/..." runs each query's reference SQL with bare SQLite on a copy of the
// file that holds only the reference schema (without the statistics indexes,
// counter tables and triggers this store adds), "new/..." runs the store's
// operation on the full file. Each "new" benchmark reports its time over the
// "old" one of the same run as the counter new/old.
//
// The stores are built once per run under the system's temporary folder; the
// 10^6 one takes a few minutes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bulk_emails.h"
#include "store/statistics.h"

namespace {

namespace fs = std::filesystem;

// Each e-mail i gets the timestamp T0 + i * STEP, so 10^5 e-mails cover 10^5 minutes (about 69
// days) and 10^6 cover about 694 days.
constexpr int64_t T0 = 1'600'000'000;
constexpr int64_t STEP = 60;  // one e-mail a minute

// The same fixed 32-byte key is used for the first open that creates the file and for the reopen
// at the end of build().
store::StoreKey key() {
  std::array<uint8_t, 32> b{};
  b[0] = 2;
  return store::StoreKey(b);
}

using bench::exec;

// One fixture per store size. The destructor closes the store and the bare handle before it
// removes the folder that holds both database files.
struct Data {
  fs::path dir;
  fs::path file;       // the store's full schema
  fs::path reference;  // the same rows under the reference schema
  int64_t n = 0;
  std::unique_ptr<store::Store> store;
  sqlite3* plain = nullptr;

  ~Data() {
    store.reset();
    if (plain) sqlite3_close(plain);
    fs::remove_all(dir);
  }
  // This is the newest e-mail's timestamp. For n = 10^5 it is T0 + 99,999 * 60.
  int64_t last_ts() const { return T0 + (n - 1) * STEP; }

  // The order matters. The store is created and closed first, then filled, then copied, and only
  // then reopened. The drops run on the copy alone, so the full file keeps its statistics indexes,
  // counter tables and triggers.
  void build() {
    std::string t = (fs::temp_directory_path() / "store-stats-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    file = dir / "orvik.db";
    reference = dir / "reference.db";
    { auto s = store::open(file, key()); }
    bench::fill_emails(file, n, T0, STEP, "eml");
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // VACUUM INTO copies every row and the whole schema into the reference file. That is why the
    // statistics objects must then be dropped from it.
    exec(db, "VACUUM INTO '" + reference.string() + "'");
    sqlite3_close(db);
    // This handle stays open for the whole run, and every "old" benchmark prepares its SQL on it.
    sqlite3_open(reference.c_str(), &plain);
    exec(plain,
         "DROP INDEX scans_by_trigger; DROP INDEX scans_by_provider_time; DROP INDEX emails_flagged_by_first; "
         "DROP INDEX emails_by_first_order; DROP TABLE email_label_counts; DROP TABLE provider_counts;"
         "DROP TRIGGER emails_counts_insert; DROP TRIGGER emails_counts_delete; DROP TRIGGER emails_counts_relabel; "
         "DROP TRIGGER emails_counts_update; DROP TRIGGER scans_counts_insert; DROP TRIGGER scans_counts_delete; "
         "DROP TRIGGER scans_counts_update");
    // The reopen comes after filling, so the store starts on the finished rows. A failure throws
    // out of the first benchmark that asks for this size.
    auto s = store::open(file, key());
    if (!s) throw std::runtime_error(s.error().message());
    store = std::move(*s);
  }
};

// The fixture is built lazily on the first request for a size and cached for the run. The old and
// new benchmarks of that size share it, so the 10^6 store is built once, and the static map
// destroys it, removing its folder, at exit.
Data& data(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Data>> all;
  auto& d = all[n];
  if (!d) {
    d = std::make_unique<Data>();
    d->n = n;
    d->build();
  }
  return *d;
}

// The two members must describe the same statement. The "old" timing runs sql() on the reference
// copy, and the "new" timing runs run() on the store.
struct Query {
  const char* name;
  std::function<bool(store::Store&, const Data&)> run;  // through the store
  std::function<std::string(const Data&)> sql;          // the same statement, parameters filled in
};

// This returns 15 bounds one day apart that end at last_ts, giving 14 half-open days. For n = 10^5
// the first bound is last_ts - 1,209,600.
std::vector<int64_t> day_bounds(const Data& d) {
  std::vector<int64_t> b;
  int64_t start = d.last_ts() - 14 * 86'400;
  for (int i = 0; i <= 14; ++i) b.push_back(start + i * 86'400);
  return b;
}

// A query's position in this list is the index that register_all passes to both benchmarks. Each
// run turns the store call's result into a bool, and BM_New treats false as a failed query.
const std::vector<Query>& queries() {
  static const std::vector<Query> q = {
      {"oldest_scan_ts", [](auto& s, auto&) { return bool(store::oldest_scan_ts(s)); },
       [](auto&) { return std::string("SELECT MIN(ts_unix) FROM scans"); }},
      {"label_totals", [](auto& s, auto&) { return bool(store::label_totals(s)); },
       [](auto&) {
         return std::string(
             "SELECT COUNT(*), COALESCE(SUM(label != 'safe'), 0), COALESCE(SUM(label = 'safe'), 0), "
             "COALESCE(SUM(label = 'suspicious'), 0), COALESCE(SUM(label = 'dangerous'), 0) FROM emails");
       }},
      {"trigger_time_range", [](auto& s, auto&) { return bool(store::trigger_time_range(s, "list")); },
       [](auto&) { return std::string("SELECT MIN(ts_unix), MAX(ts_unix) FROM scans WHERE scan_trigger = 'list'"); }},
      {"recent_total_ms", [](auto& s, auto&) { return bool(store::recent_total_ms(s, 200)); },
       [](auto&) {
         // rowid breaks ties between scans with the same ts_unix, so the 200 rows picked are
         // fixed.
         return std::string(
             "SELECT total_ms FROM scans WHERE total_ms IS NOT NULL ORDER BY ts_unix DESC, rowid DESC LIMIT 200");
       }},
      {"provider_stats", [](auto& s, auto&) { return bool(store::provider_stats(s)); },
       [](auto&) {
         // The inner query keeps one row per provider and message, holding that message's latest
         // scan time. Joining it to emails counts each message once per provider, even if it was
         // scanned several times.
         return std::string(
             "SELECT g.provider, COUNT(*), COALESCE(SUM(e.label != 'safe'), 0), MAX(g.last_ts) FROM (SELECT "
             "provider, account_hash, message_hash, MAX(ts_unix) AS last_ts FROM scans WHERE provider != '' GROUP "
             "BY provider, account_hash, message_hash) AS g JOIN emails AS e ON e.account_hash = g.account_hash AND "
             "e.message_hash = g.message_hash GROUP BY g.provider ORDER BY g.provider");
       }},
      {"emails_since", [](auto& s, auto& d) { return bool(store::emails_since(s, d.last_ts() - 86'400)); },
       [](auto& d) {
         // The threshold is last_ts - 86,400, so this counts the e-mails first seen in the last
         // day.
         return "SELECT COUNT(*), COALESCE(SUM(label != 'safe'), 0) FROM emails WHERE first_ts >= " +
                std::to_string(d.last_ts() - 86'400);
       }},
      {"first_flagged_ts", [](auto& s, auto&) { return bool(store::first_flagged_ts(s)); },
       [](auto&) { return std::string("SELECT MIN(first_ts) FROM emails WHERE label != 'safe'"); }},
      {"flagged_in_first", [](auto& s, auto&) { return bool(store::flagged_in_first(s, 1000)); },
       [](auto&) {
         // The order by first_ts and then both hashes fixes which 1000 e-mails count when
         // timestamps tie.
         return std::string(
             "SELECT COALESCE(SUM(flag), 0) FROM (SELECT label != 'safe' AS flag FROM emails ORDER BY first_ts, "
             "account_hash, message_hash LIMIT 1000)");
       }},
      {"email_day_counts", [](auto& s, auto& d) { return bool(store::email_day_counts(s, day_bounds(d))); },
       [](auto& d) {
         // The upper bound is exclusive, so rows at the last bound itself are left out.
         auto b = day_bounds(d);
         return "SELECT first_ts, label != 'safe' FROM emails WHERE first_ts >= " + std::to_string(b.front()) +
                " AND first_ts < " + std::to_string(b.back());
       }},
      {"email_ts_at", [](auto& s, auto&) { return bool(store::email_ts_at(s, 1000)); },
       [](auto&) {
         // OFFSET 999 with LIMIT 1 returns the 1000th e-mail in order, matching email_ts_at(s,
         // 1000).
         return std::string(
             "SELECT first_ts FROM emails ORDER BY first_ts, account_hash, message_hash LIMIT 1 OFFSET 999");
       }},
  };
  return q;
}

// Mean time per iteration of each "old" benchmark, by its name's suffix.
std::map<std::string, double>& old_times() {
  // BM_Old writes to this map and BM_New reads it. The key is the shared suffix, for example
  // "label_totals/100000".
  static std::map<std::string, double> t;
  return t;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The statement is prepared once, outside the timed loop. Each iteration steps through every row
// and reads column 0, then resets the statement for the next pass.
void BM_Old(benchmark::State& state, size_t query, int64_t n, const std::string& suffix) {
  Data& d = data(n);
  sqlite3_stmt* st = nullptr;
  std::string sql = queries()[query].sql(d);
  if (sqlite3_prepare_v2(d.plain, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return state.SkipWithError(sqlite3_errmsg(d.plain));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
  }
  // The per-iteration time comes from this function's own clock, not from the library's reported
  // time. So the ratio compares two measures taken the same way.
  old_times()[suffix] = seconds_since(start) / static_cast<double>(state.iterations());
  sqlite3_finalize(st);
}

void BM_New(benchmark::State& state, size_t query, int64_t n, const std::string& suffix) {
  Data& d = data(n);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A failed call ends the benchmark at once, with no time and no ratio recorded.
    if (!queries()[query].run(*d.store, d)) return state.SkipWithError("query failed");
  }
  // This is measured like the "old" time, so the ratio compares like with like.
  double mine = seconds_since(start) / static_cast<double>(state.iterations());
  // The counter appears only if the matching "old" benchmark ran earlier in this process and
  // recorded a positive time. If a filter skips "old", "new" reports no ratio.
  if (auto it = old_times().find(suffix); it != old_times().end() && it->second > 0)
    state.counters["new/old"] = mine / it->second;
}

// This registers 2 sizes × 10 queries × 2 variants = 40 benchmarks, for example
// "old/label_totals/100000". For each query "old" is registered just before "new", which is the
// order the ratio lookup depends on.
int register_all() {
  for (int64_t n : {int64_t{100'000}, int64_t{1'000'000}}) {
    for (size_t q = 0; q < queries().size(); ++q) {
      std::string suffix = std::string(queries()[q].name) + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(("old/" + suffix).c_str(), BM_Old, q, n, suffix)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("new/" + suffix).c_str(), BM_New, q, n, suffix)->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}
// Registration runs during static initialisation, before the benchmark library's main reads the
// registry.
const int registered = register_all();

}  // namespace
