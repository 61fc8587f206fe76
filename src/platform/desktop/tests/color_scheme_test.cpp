#include <gtest/gtest.h>

#include "platform/desktop/color_scheme.h"

namespace platform {
namespace {

TEST(DesktopTheme, DarkPreferenceRule) {
  struct Case {
    ThemeInputs in;
    bool dark;
  } cases[] = {
      {{}, false},
      {{"prefer-dark", std::nullopt, std::nullopt}, true},
      {{"prefer-light", "Adwaita-dark", std::nullopt}, true},
      {{"default", "Adwaita", std::nullopt}, false},
      {{std::nullopt, std::nullopt, "Adwaita:dark"}, true},
      {{std::nullopt, "Adwaita-darker", "Adwaita"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(prefers_dark(c.in), c.dark);
}

}  // namespace
}  // namespace platform
