/*
 * Tests that an Error keeps its kind through added contexts, and that HALVESTA_TRY either yields
 * the value or returns the failure, building its context phrase only on failure. A module's own
 * error type and move-only values pass through the macro as well.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

core::Result<int> failing() { return core::Error(core::ErrorKind::NotFound, "manifest.json: not found"); }

TEST(Error, KindSurvivesContextsAndShowsChain) {
  // Each context goes in front with ": ", so the last one added is the headline and the first
  // error's text ends the message.
  auto r = failing().context("open bundle").context("load model");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::NotFound);
  EXPECT_TRUE(r.error().is(core::ErrorKind::NotFound));
  EXPECT_EQ(r.error().message(), "load model: open bundle: manifest.json: not found");
  EXPECT_EQ(r.error().headline(), "load model");
  EXPECT_EQ(failing().error().headline(), "manifest.json: not found");
  EXPECT_EQ(core::Error().kind(), core::ErrorKind::Other);
}

TEST(Error, EveryKindHasText) {
  // Every index below the size of ERROR_KIND_TEXTS is cast to a kind, so the test covers as many
  // kinds as that table has entries.
  for (std::size_t i = 0; i < core::ERROR_KIND_TEXTS.size(); ++i)
    EXPECT_FALSE(core::kind_text(static_cast<core::ErrorKind>(i)).empty());
  EXPECT_EQ(core::kind_text(core::ErrorKind::Internal), "internal error");
}

core::Result<int> number(bool ok) {
  if (!ok) return core::Error(core::ErrorKind::Corrupt, "bad number");
  return 7;
}

core::Result<void> step(bool ok) {
  if (!ok) return core::Error(core::ErrorKind::Busy, "step refused");
  return {};
}

// Doubles the number after running the step; each failure passes up as it came.
core::Result<std::string> doubled(bool step_ok, bool number_ok, int& phrases_built) {
  HALVESTA_TRY(step(step_ok));
  // The phrase argument is evaluated only when number fails; the comma expression counts that
  // evaluation and then yields the phrase.
  const int n = HALVESTA_TRY(number(number_ok), (++phrases_built, "read number"));
  return std::to_string(2 * n);
}

TEST(Try, YieldsTheValueOrPassesTheFailureUp) {
  struct Case {
    bool step_ok, number_ok;
    const char* message;  // nullptr: success
    core::ErrorKind kind;
  };
  // When the step fails, the number is never read, so the third case fails with the step's error
  // and builds no phrase.
  const Case cases[] = {
      {true, true, nullptr, core::ErrorKind::Other},
      {false, true, "step refused", core::ErrorKind::Busy},
      {false, false, "step refused", core::ErrorKind::Busy},
      {true, false, "read number: bad number", core::ErrorKind::Corrupt},
  };
  for (const auto& c : cases) {
    int phrases_built = 0;
    auto r = doubled(c.step_ok, c.number_ok, phrases_built);
    if (c.message == nullptr) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, "14");
      EXPECT_EQ(phrases_built, 0);  // the phrase costs nothing on success
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
    // A phrase is built only when the step passed and the number then failed.
    EXPECT_EQ(phrases_built, c.step_ok ? 1 : 0);
  }
}

// A module's own error type passes through as well, and move-only values move.
struct ParseError {
  int offset;
};

core::Result<std::unique_ptr<int>, ParseError> parse(bool ok) {
  if (!ok) return ParseError{3};
  return std::make_unique<int>(5);
}

core::Result<int, ParseError> parse_and_add(bool ok) {
  // The unique_ptr is moved out of the Result, and a ParseError is returned unchanged as this
  // function's own error type.
  std::unique_ptr<int> p = HALVESTA_TRY(parse(ok));
  return *p + 1;
}

TEST(Try, PassesAModuleErrorTypeAndMoveOnlyValues) {
  ASSERT_TRUE(parse_and_add(true).ok());
  EXPECT_EQ(*parse_and_add(true), 6);
  ASSERT_FALSE(parse_and_add(false).ok());
  EXPECT_EQ(parse_and_add(false).error().offset, 3);
}

}  // namespace
