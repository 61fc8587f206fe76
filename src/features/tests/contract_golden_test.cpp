// Contract documents of the messages in tests/data, compared byte for byte with
// the .json file beside each .eml.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "features/contract.h"
#include "features/message_features.h"

namespace {

TEST(ContractGolden, DocumentsMatchByteForByte) {
  const auto dir = std::filesystem::path(HALVESTA_SOURCE_DIR) / "src/features/tests/data";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".eml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto raw = core::read_file(entry.path());
    ASSERT_TRUE(raw.ok());
    auto expected = core::read_file(std::filesystem::path(entry.path()).replace_extension(".json"));
    ASSERT_TRUE(expected.ok()) << "no golden document";
    EXPECT_EQ(features::contract_text(features::analyse_message(*raw, {})), *expected);
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no fixtures found in " << dir;
}

}  // namespace
