/*
 * Tests the rule that decides a dark preference from several theme inputs, and the unwrapping of
 * the desktop portal's color-scheme value from a GVariant. The portal value 1 means dark and 2
 * means light, and either one decides alone; 0 and unknown values fall through to the other
 * inputs.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/desktop/color_scheme.h"

namespace platform {
namespace {

TEST(ColorScheme, DarkPreferenceRule) {
  struct Case {
    ThemeInputs in;
    bool dark;
  } cases[] = {
      {{}, false},
      {{std::nullopt, "prefer-dark", std::nullopt, std::nullopt}, true},
      {{std::nullopt, "prefer-light", "Adwaita-dark", std::nullopt}, true},
      {{std::nullopt, "default", "Adwaita", std::nullopt}, false},
      {{std::nullopt, std::nullopt, std::nullopt, "Adwaita:dark"}, true},
      {{std::nullopt, std::nullopt, "Adwaita-darker", "Adwaita"}, false},
      // The portal's answer wins either way; "no preference" and unknown values go on.
      {{1u, std::nullopt, std::nullopt, std::nullopt}, true},
      {{2u, "prefer-dark", "Adwaita-dark", "Adwaita:dark"}, false},
      {{0u, "prefer-dark", std::nullopt, std::nullopt}, true},
      {{0u, std::nullopt, std::nullopt, std::nullopt}, false},
      {{7u, std::nullopt, std::nullopt, "Adwaita:dark"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(prefers_dark(c.in), c.dark);
}

// A uint32 is accepted through variant boxes and one-element tuples up to a limited depth: four
// nested boxes pass, ten do not. Another type, a two-element tuple, an empty maybe or a null
// pointer gives no value.
TEST(ColorScheme, PortalValueInItsWrappings) {
  struct Case {
    const char* text;  // GVariant text form
    std::optional<uint32_t> scheme;
  } cases[] = {
      {"uint32 1", 1u},
      {"<uint32 2>", 2u},           // SettingChanged, ReadOne's (v) opened
      {"(<uint32 1>,)", 1u},        // ReadOne's reply
      {"(<<uint32 1>>,)", 1u},      // Read's reply since xdg-desktop-portal 1.16
      {"(<<uint32 0>>,)", 0u},
      {"<<<<uint32 2>>>>", 2u},
      {"<<<<<<<<<<uint32 2>>>>>>>>>>", std::nullopt},  // deeper than any portal wraps
      {"<int32 1>", std::nullopt},
      {"<'prefer-dark'>", std::nullopt},
      {"(<uint32 1>, <uint32 2>)", std::nullopt},
      {"@mv nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    GError* error = nullptr;
    // g_variant_parse returns a floating reference; ref_sink takes it so that the single unref at
    // the end frees the value.
    GVariant* v = g_variant_parse(nullptr, c.text, nullptr, nullptr, &error);
    ASSERT_NE(v, nullptr) << c.text << ": " << (error ? error->message : "");
    g_variant_ref_sink(v);
    EXPECT_EQ(portal_color_scheme(v), c.scheme) << c.text;
    g_variant_unref(v);
  }
  EXPECT_EQ(portal_color_scheme(nullptr), std::nullopt);
}

}  // namespace
}  // namespace platform
