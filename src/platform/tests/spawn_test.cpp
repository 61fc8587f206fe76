#include <gtest/gtest.h>
#include <signal.h>
#include <csignal>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <thread>

#include "platform/spawn.h"
#include "platform/tests/temp_dir.h"

namespace platform {
namespace {

TEST(Spawn, TheStoreKeyNeverReachesAChild) {
  ::setenv("HALVESTA_STORE_KEY_HEX", std::string(64, 'a').c_str(), 1);
  ::setenv("HALVESTA_SPAWN_TEST", "kept", 1);
  const auto env = child_environment();
  ::unsetenv("HALVESTA_STORE_KEY_HEX");
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HALVESTA_STORE_KEY_HEX="); }));
  EXPECT_NE(std::find(env.begin(), env.end(), "HALVESTA_SPAWN_TEST=kept"), env.end());
}

TEST(Spawn, ArgumentsReachTheProgramWithoutAShell) {
  testing::TempDir dir;
  const auto out = dir / "out";
  // A shell would expand $HOME and split on ';'; the argument vector does not.
  ASSERT_TRUE(spawn_detached("sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a b;$HOME", out.string()}));
  for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "a b;$HOME");
  auto missing = spawn_detached("halvesta-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (2)");
}

// The agent blocks and ignores signals for itself; a child starts with none
// blocked and SIGPIPE at its default, whatever the spawning thread had.
TEST(Spawn, ChildStartsWithCleanSignalState) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir;
  const auto out = dir / "status";
  // cp is the child itself (a shell would reset its own mask), and it reads its
  // own status; the copy is complete once the status's last line is in it.
  const auto started = spawn_detached("cp", {"/proc/self/status", out.string()});
  std::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(started);
  const auto complete = [&] {
    std::ifstream f(out);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    return text.find("nonvoluntary_ctxt_switches:") != std::string::npos && text.ends_with("\n");
  };
  for (int i = 0; i < 500 && !complete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string line;
  std::string sig_blk;
  std::string sig_ign;
  while (std::getline(in, line)) {
    if (line.starts_with("SigBlk:")) sig_blk = line.substr(7);
    if (line.starts_with("SigIgn:")) sig_ign = line.substr(7);
  }
  ASSERT_FALSE(sig_blk.empty()) << "no status from the child";
  EXPECT_EQ(std::stoull(sig_blk, nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(sig_ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored in the child";
}

}  // namespace
}  // namespace platform
