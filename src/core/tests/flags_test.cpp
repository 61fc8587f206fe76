/*
 * Checks FlagSet membership, equality and clearing over an enum whose last value is 31.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace {

enum class Colour : unsigned char { Red, Green, Blue, Last = 31 };
using Colours = core::FlagSet<Colour>;

TEST(FlagSet, SetsClearsAndComparesEachFlagApart) {
  Colours c;
  EXPECT_TRUE(c.empty());
  c.set(Colour::Green);
  // Last is 31, which tests a high value beside the low ones.
  c.set(Colour::Last);
  EXPECT_FALSE(c.has(Colour::Red));
  EXPECT_TRUE(c.has(Colour::Green));
  EXPECT_TRUE(c.has(Colour::Last));
  // Equality does not depend on the order in which the flags were listed.
  EXPECT_EQ(c, (Colours{Colour::Last, Colour::Green}));
  c.set(Colour::Green, false);
  c.set(Colour::Blue, false);  // clearing an unset flag changes nothing
  EXPECT_EQ(c, Colours{Colour::Last});
  c.set(Colour::Last, false);
  EXPECT_TRUE(c.empty());
}

}  // namespace
