/*
 * Table-driven checks of reading Thresholds from JSON through core::json::read. One test feeds
 * texts that must be accepted, in the object and array forms, and compares the whole value. The
 * other feeds texts that must be rejected and matches only the start of each error message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infer/thresholds.h"

namespace infer {
namespace {

TEST(ThresholdsJson, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    Thresholds value;
  };
  // The second case has integer values, an unknown nested key and the fields out of order, yet it
  // reads as 0.0 and 1.0.
  const Case cases[] = {
      {R"({"suspicious": 0.25, "dangerous": 0.75})", {0.25, 0.75}},
      {R"({"dangerous": 1, "note": {"x": [1]}, "suspicious": 0})", {0.0, 1.0}},
      {"[0.2, 8e-1]", {0.2, 0.8}},
  };
  for (const auto& c : cases) {
    auto r = core::json::read<Thresholds>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
  }
}

TEST(ThresholdsJson, Refuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `suspicious`"},
      {R"({"suspicious": 0.1})", "missing field `dangerous`"},
      {R"({"suspicious": 0.1, "suspicious": 0.2, "dangerous": 1})", "duplicate field `suspicious`"},
      {R"({"suspicious": null, "dangerous": 1})", "invalid type: null"},
      {R"({"suspicious": "0.1", "dangerous": 1})", "invalid type: string"},
      {"[0.2]", "invalid length 1, expected struct Thresholds with 2 elements"},
      {"[0.2, 0.8, 0.9]", "trailing characters"},
      {"0.5", "invalid type: floating point `0.5`, expected struct Thresholds"},
  };
  for (const auto& c : cases) {
    auto r = core::json::read<Thresholds>(c.text);
    // ASSERT_FALSE ends the test at the first accepted text, so error() is never called on a
    // successful result.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace infer
