#include <gtest/gtest.h>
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

}  // namespace
}  // namespace platform
