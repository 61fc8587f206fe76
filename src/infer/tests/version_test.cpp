/*
 * Table-driven checks of parse_version and contract_compatible. The first test pins which texts
 * yield a Version and which yield none, covering Unicode white space, leading zeros, a single '+',
 * the 64-bit limit and malformed separators. The second checks that compatibility follows only the
 * major and minor numbers, whichever argument holds the bundle text.
 */
#include "infer/version.h"

#include <gtest/gtest.h>

namespace infer {
namespace {

TEST(ParseVersion, ReadsThreeUnsignedParts) {
  struct Case {
    std::string_view text;
    std::optional<Version> version;
  };
  const Case cases[] = {
      {"0.5.0", Version{0, 5, 0}},
      {" \t0.5.12\n", Version{0, 5, 12}},
      {"\u00a00.5.1\u3000", Version{0, 5, 1}},  // Unicode White_Space
      {"0.05.0", Version{0, 5, 0}},
      {"+0.5.+7", Version{0, 5, 7}},
      {"18446744073709551615.0.0", Version{UINT64_MAX, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"0.5", std::nullopt},
      {"0.5.", std::nullopt},
      {"0.5.0.1", std::nullopt},
      {"0.5.0-rc1", std::nullopt},
      {"v0.5.0", std::nullopt},
      {"0. 5.0", std::nullopt},
      {"0.-5.0", std::nullopt},
      {"0.++5.0", std::nullopt},
      {"0.+.0", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"0.5.0\u2800", std::nullopt},  // not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(ContractCompatible, ComparesMajorAndMinorOnly) {
  struct Case {
    std::string_view bundle;
    bool compatible;
  };
  const Case cases[] = {
      {"0.5.0", true}, {"0.5.7", true}, {"0.5.12", true}, {" 0.5.3\n", true}, {"0.05.0", true},
      {"+0.5.0", true}, {"0.6.0", false}, {"1.5.0", false}, {"0.5", false}, {"0.5.0.1", false},
      {"0.5.", false}, {"0.5.0-rc1", false}, {"v0.5.0", false}, {"0. 5.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contract_compatible(c.bundle, "0.5.0"), c.compatible) << c.bundle;
    // The agent side is padded with a newline and the arguments are swapped, so the result must
    // not depend on argument order or on surrounding white space.
    EXPECT_EQ(contract_compatible("0.5.0\n", c.bundle), c.compatible) << c.bundle;  // symmetric
  }
  // The minor part exceeds 64 bits, so neither side parses and even two identical texts are
  // incompatible.
  const char* huge = "0.99999999999999999999.0";
  EXPECT_FALSE(contract_compatible(huge, huge));
}

}  // namespace
}  // namespace infer
