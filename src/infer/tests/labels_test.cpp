/*
 * Tests parse_labels and parse_calibration, which read labels.json and calibration.json from a
 * bundle. Each accepts either an object with named fields or an array holding the fields in a
 * fixed order. Every failure is a BundleLoadError of kind Json whose message starts with the
 * file's name.
 */
#include "infer/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace infer {
namespace {

using ::testing::StartsWith;

TEST(ParseLabels, Forms) {
  struct Case {
    const char* text;
    Labels labels;
  };
  // Unknown fields such as "version" are ignored and field order is free. Repeated or empty names
  // inside a list are kept, and whitespace around the JSON is allowed. The array form is types,
  // tactics, evidence.
  const Case cases[] = {
      {R"({"types": [], "tactics": [], "evidence": []})", {}},
      {R"({"version": 3, "evidence": ["O"], "tactics": ["a", "a", ""], "types": ["legit"]})",
       {{"legit"}, {"a", "a", ""}, {"O"}}},
      {R"([["legit"], ["urgency"], ["O", "B"]])", {{"legit"}, {"urgency"}, {"O", "B"}}},
      {" \n{\"types\": [], \"tactics\": [], \"evidence\": []}\r\n\t", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_labels(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.labels) << c.text;
  }
}

TEST(ParseLabels, ErrorsNameTheFileAndTheProblem) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The missing field named is the first absent one in the order types, tactics, evidence.
  // Duplicate keys, text after the value and an array without exactly three elements are all
  // rejected. Only prefixes are compared, so the rest of each message may say more.
  const Case cases[] = {
      {R"({"types": [], "tactics": []})", "bundle json error in labels.json: missing field `evidence`"},
      {R"({"types": []})", "bundle json error in labels.json: missing field `tactics`"},
      {R"({"types": [1], "tactics": [], "evidence": []})", "bundle json error in labels.json: invalid type: integer"},
      {R"({"types": [], "types": [], "tactics": [], "evidence": []})",
       "bundle json error in labels.json: duplicate field `types`"},
      {R"({"types": [], "tactics": [], "evidence": []} x)", "bundle json error in labels.json: trailing characters"},
      {R"([[], []])", "bundle json error in labels.json: invalid length 2, expected struct Labels with 3 elements"},
      {R"([[], [], [], []])", "bundle json error in labels.json: "},
      {R"("labels")", "bundle json error in labels.json: invalid type: string \"labels\", expected struct Labels"},
  };
  for (const auto& c : cases) {
    auto r = parse_labels(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), BundleLoadError::Kind::Json);
    EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.text;
  }
}

TEST(ParseCalibration, KeepsTemperaturesAsGiven) {
  // Temperatures are not checked: 0 and -1.5 are kept, 1e39 overflows float to infinity, and the
  // unknown "note" is ignored.
  auto r = parse_calibration(R"({"verdict": 0, "type": -1.5, "tactics": [2, 0.5], "url": 1e39,
                                 "sender": 1, "injection": 3, "note": "x"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->verdict, 0.0f);
  EXPECT_EQ(r->type, -1.5f);
  EXPECT_EQ(r->tactics, (std::vector<float>{2.0f, 0.5f}));
  EXPECT_TRUE(std::isinf(r->url));
  EXPECT_EQ(r->injection, 3.0f);

  // Array order is verdict, type, tactics, url, sender, injection.
  auto array = parse_calibration("[1, 2, [3], 4, 5, 6]");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, (Calibration{1, 2, {3}, 4, 5, 6}));

  // These fail: five elements, a missing field, null, and null inside tactics.
  for (const char* bad : {"[1, 2, [3], 4, 5]", R"({"verdict": 1})", "null", R"([1, 2, [null], 4, 5, 6])"}) {
    auto r2 = parse_calibration(bad);
    ASSERT_FALSE(r2.ok()) << bad;
    EXPECT_THAT(r2.error().message(), StartsWith("bundle json error in calibration.json: ")) << bad;
  }
}

}  // namespace
}  // namespace infer
