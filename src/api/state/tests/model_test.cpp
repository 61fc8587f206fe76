// Loading a signed bundle into the state and scanning with the ONNX engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "api/state/model.h"
#include "api/state/scan_service.h"
#include "core/files.h"
#include "src/api/state/tests/state_fixture.h"

namespace api::state::testing {
namespace {

using ::testing::StartsWith;

// A path that does not exist fails, with the error text beginning "open bundle: ".
TEST(LoadModelBundle, AFolderThatIsNoBundleFailsToOpen) {
  auto loaded = load_model_bundle("/nonexistent/bundle");
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(), StartsWith("open bundle: "));
}

class RealModel : public StateTest {
 protected:
  // Once per suite a Python script builds a signed bundle and its key pair; the process id in the
  // folder name keeps parallel runs apart, and leftovers are removed first.
  static void SetUpTestSuite() {
    base_ = std::filesystem::path(HALVESTA_BINARY_DIR) / "test-data" / ("api-model-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    const std::string cmd = std::string("python3 ") + HALVESTA_SOURCE_DIR + "/scripts/make-test-bundle " +
                            (base_ / "bundle").string() + " --key-dir " + (base_ / "keys").string() + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(base_); }
  static inline std::filesystem::path base_;
};

// The bundle is checked against the public key, installed with replace_model, and the scan reports
// its version. A scan without the store gives the same message hash for the same message.
TEST_F(RealModel, ScansWithTheLoadedBundle) {
  auto pub = core::read_file(base_ / "keys" / "test.pub");
  ASSERT_TRUE(pub);
  auto keys = infer::parse_public_keys(*pub);
  ASSERT_TRUE(keys);
  auto loaded = explain::load_model(base_ / "bundle", *keys);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const std::string version = loaded->bundle_version();
  ASSERT_TRUE(replace_model(st(), std::move(*loaded)));
  auto r = run_scan(st(), message(), "acct", "open", "test");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["model"]["bundle_version"], version);
  auto again = scan_without_store(st(), message());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["message_hash"], (*r)["message_hash"]);
}

}  // namespace
}  // namespace api::state::testing
