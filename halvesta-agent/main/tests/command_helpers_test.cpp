/*
 * Tests enrolment_token's reading and trimming for "-", ScratchDir's privacy, uniqueness and
 * recursive removal, the order of resolve_bundle_dir's choices inside a temporary home, and
 * six_digit_code's modulo with zero padding.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "main/commands.h"
#include "main/enroll_token.h"
#include "main/file_steps.h"
#include "temp_home.h"

namespace halvesta_agent {
namespace {

namespace fs = std::filesystem;

TEST(EnrolmentToken, DashReadsStandardInputTrimmed) {
  std::istringstream in(" \ttok-123\n");
  EXPECT_EQ(enrolment_token("-", in).value(), "tok-123");
  std::istringstream unused("ignored");
  EXPECT_EQ(enrolment_token("tok", unused).value(), "tok");
  EXPECT_EQ(unused.tellg(), 0) << "a token on the command line leaves standard input alone";
  std::istringstream empty("\n");
  EXPECT_EQ(enrolment_token("-", empty).value(), "");
}

TEST(ScratchDir, PrivateUniqueAndRemoved) {
  fs::path first;
  {
    auto a = ScratchDir::create("orvik-scan-").value();
    auto b = ScratchDir::create("orvik-scan-").value();
    first = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().filename().string().rfind("orvik-scan-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(a.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the permission bits are compared; mkdtemp creates the folder with 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file and a nested folder show that removal is recursive, not an rmdir of an empty folder.
    std::ofstream(a.path() / "x") << "y";
    fs::create_directories(a.path() / "sub/deeper");
  }
  EXPECT_FALSE(fs::exists(first));
}

class BundleDirTest : public testing::TempHome {};

TEST_F(BundleDirTest, FirstChoiceThatApplies) {
  // The variable is cleared so the environment of the test run cannot choose the bundle.
  testing::ScopedEnv no_env("HALVESTA_BUNDLE_DIR", std::nullopt);
  const fs::path data = data_;
  EXPECT_EQ(resolve_bundle_dir(std::nullopt, std::nullopt, data), std::nullopt);
  fs::create_directories(data / "bundle");
  std::ofstream(data / "bundle/manifest.json") << "{}";
  EXPECT_EQ(resolve_bundle_dir(std::nullopt, std::nullopt, data), data / "bundle");
  // --shipped-bundle outranks <data>/bundle; in the next block the variable outranks it, and
  // --bundle outranks both.
  EXPECT_EQ(resolve_bundle_dir(std::nullopt, fs::path("/shipped"), data), "/shipped");
  {
    testing::ScopedEnv env("HALVESTA_BUNDLE_DIR", "/env");
    EXPECT_EQ(resolve_bundle_dir(std::nullopt, fs::path("/shipped"), data), "/env");
    // Taken as given, even when it does not exist.
    EXPECT_EQ(resolve_bundle_dir(fs::path("/missing"), fs::path("/shipped"), data), "/missing");
  }
  // An installed bundle that does not verify is passed over, never loaded.
  fs::create_directories(data / "bundles/9.9");
  std::ofstream(data / "bundles/9.9/manifest.json") << "{}";
  // A "{}" manifest under bundles/9.9 with current naming 9.9 does not verify, so the choice falls
  // through to --shipped-bundle.
  std::ofstream(data / "bundles/current") << "9.9";
  EXPECT_EQ(resolve_bundle_dir(std::nullopt, fs::path("/shipped"), data), "/shipped");
}

}  // namespace
}  // namespace halvesta_agent

namespace halvesta_agent {
namespace {

TEST(PairCode, SixDigitsWithLeadingZeros) {
  EXPECT_EQ(six_digit_code(0), "000000");
  EXPECT_EQ(six_digit_code(99'999), "099999");
  EXPECT_EQ(six_digit_code(1'000'000), "000000");
  // 4,294,967,295 modulo 1,000,000 is 967,295; 99,999 is padded to 099999.
  EXPECT_EQ(six_digit_code(4'294'967'295u), "967295");
  EXPECT_EQ(pairing_sentence("012345", 8080), "Pairing code 012345 on port 8080 (valid 2 minutes)");
}

}  // namespace
}  // namespace halvesta_agent
