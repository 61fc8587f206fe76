// An activation killed at any point leaves an installed bundle that verifies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>

#include "bundle_fixture.h"
#include "infer/bundle.h"
#include "update/activate.h"

namespace {

using namespace update;
using namespace update::testing;

constexpr int ROUNDS = 60;

void stage(const DataDir& d, const std::string& version, const Files& files) {
  const fs::path staging = d / (".staging-" + version);
  fs::remove_all(staging);
  write_files(staging, files);
}

// Activates in a child process; with a delay, the child is killed after it.
// Returns the microseconds the child ran before it ended or was killed; sets
// `killed` when the kill came before the end.
int64_t activate_in_child(const DataDir& d, const std::string& version, std::optional<int64_t> kill_after_us,
                          bool* killed = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto r = activate_bundle(d.root, version, d / (".staging-" + version));
    ::_exit(r.ok() ? 0 : 1);
  }
  if (pid < 0) return -1;
  if (kill_after_us) {
    std::this_thread::sleep_for(std::chrono::microseconds(*kill_after_us));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!kill_after_us && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return -1;
  if (killed != nullptr) *killed = WIFSIGNALED(status);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(ActivationKill, AlwaysLeavesAVerifiedBundle) {
  DataDir d;
  const std::vector<std::string> versions = {"1.0", "2.0", "3.0"};
  std::map<std::string, Files> bundles;
  for (const auto& v : versions) bundles[v] = signed_bundle(v);

  // Completed activations first: "current" and "previous" both set.
  // The delays span the quickest of a few complete activations, pruning
  // included, so that most kills land inside one however busy the machine is.
  int64_t full_us = std::numeric_limits<int64_t>::max();
  for (const auto& v : {"2.0", "3.0", "1.0", "2.0"}) {
    stage(d, v, bundles[v]);
    const int64_t took = activate_in_child(d, v, std::nullopt);
    ASSERT_GE(took, 0);
    full_us = std::min(full_us, took);
  }

  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, versions.size() - 1);
  std::uniform_int_distribution<int64_t> delay(0, full_us);
  int kills = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string v = versions[pick(rng)];
    stage(d, v, bundles[v]);
    const int64_t after = delay(rng);
    bool killed = false;
    activate_in_child(d, v, after, &killed);
    kills += killed ? 1 : 0;
    auto chosen = installed_bundle(d.root, keys());
    ASSERT_TRUE(chosen.has_value()) << "round " << round << " killed " << after << " us into activating " << v;
    auto loaded = infer::open_bundle(*chosen, keys());
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error().message();
  }
  // Kills after the end prove nothing; some must land inside an activation.
  EXPECT_GT(kills, 0);
  std::printf("%d of %d activations killed part-way (full run %lld us)\n", kills, ROUNDS,
              static_cast<long long>(full_us));
}

}  // namespace
