/*
 * Table tests for the XDG base folders. Each case builds a fake user with its own environment and
 * passwd home and gives the expected data and config folders, with an empty string where an error
 * is expected. Separate tests check runtime_dir, and check that the real process user has a home.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace platform {
namespace {

using testing::fake_user;

TEST(UserDirs, BaseFoldersFollowXdgRules) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd_home;
    std::string data;    // "" for the error
    std::string config;  // "" for the error
  };
  // The last two cases show that the two lookups are independent. An empty HOME together with an
  // empty passwd home makes both fail. An absolute XDG_DATA_HOME still gives the data folder while
  // config fails.
  const Case cases[] = {
      {"xdg variables win", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "/p", "/d", "/c"},
      {"home fallback", {{"HOME", "/h"}}, "/p", "/h/.local/share", "/h/.config"},
      {"relative xdg ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "c"}}, {},
       "/h/.local/share", "/h/.config"},
      {"empty xdg ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, {}, "/h/.local/share", "/h/.config"},
      {"empty HOME uses passwd", {{"HOME", ""}}, "/p", "/p/.local/share", "/p/.config"},
      {"unset HOME uses passwd", {}, "/p", "/p/.local/share", "/p/.config"},
      {"no home at all", {{"HOME", ""}}, "", "", ""},
      {"no home, absolute xdg still serves", {{"XDG_DATA_HOME", "/d"}}, {}, "/d", ""},
  };
  for (const auto& c : cases) {
    UserContext user = fake_user(c.env, c.passwd_home);
    auto data = data_home(user);
    auto config = config_home(user);
    // An ASSERT inside the loop ends the whole test at the first failing case, and `what` names
    // that case in the output.
    if (c.data.empty()) {
      ASSERT_FALSE(data.ok()) << c.what;
      EXPECT_EQ(data.error().message(), "no per-user data directory on this system") << c.what;
    } else {
      ASSERT_TRUE(data.ok()) << c.what;
      EXPECT_EQ(*data, c.data) << c.what;
    }
    if (c.config.empty()) {
      ASSERT_FALSE(config.ok()) << c.what;
      EXPECT_EQ(config.error().message(), "no home directory") << c.what;
    } else {
      ASSERT_TRUE(config.ok()) << c.what;
      EXPECT_EQ(*config, c.config) << c.what;
    }
  }
}

TEST(UserDirs, RuntimeDirOnlyWhenAbsolute) {
  // Only a value starting with '/' counts; a relative, empty or unset variable gives nullopt.
  EXPECT_EQ(runtime_dir(fake_user({{"XDG_RUNTIME_DIR", "/run/user/7"}})), std::filesystem::path("/run/user/7"));
  EXPECT_EQ(runtime_dir(fake_user({{"XDG_RUNTIME_DIR", "run/user/7"}})), std::nullopt);
  EXPECT_EQ(runtime_dir(fake_user({{"XDG_RUNTIME_DIR", ""}})), std::nullopt);
  EXPECT_EQ(runtime_dir(fake_user({})), std::nullopt);
}

// The result depends on the real environment and passwd database, so the test checks only that
// some home is found.
TEST(UserDirs, CurrentUserHasAHome) {
  // Whatever the environment, the process's user has a passwd entry in CI.
  EXPECT_TRUE(home_dir(current_user()).has_value());
}

}  // namespace
}  // namespace platform
