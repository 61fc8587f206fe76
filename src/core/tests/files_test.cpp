#include "core/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "halvesta-core-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir;
};

TEST_F(FilesTest, InPlaceWriteReplacesContentAndSetsTheMode) {
  auto path = dir / "f";
  ASSERT_TRUE(core::write_file_in_place(path, "a long first content").ok());
  ASSERT_TRUE(core::write_file_in_place(path, "short").ok());
  EXPECT_EQ(*core::read_file(path), "short");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(core::write_file_in_place(path, "secret", fs::perms::owner_read | fs::perms::owner_write).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(*core::read_file(path), "secret");
  // Without a mode the rights stay as they are.
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(core::write_file_in_place(path, "x").ok());
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST_F(FilesTest, ErrorsCarryTheirKind) {
  auto missing = core::write_file_in_place(dir / "no" / "f", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::NotFound);
  EXPECT_EQ(core::read_file(dir / "absent").error().kind(), core::ErrorKind::NotFound);
  auto on_dir = core::write_file_in_place(dir, "x");
  ASSERT_FALSE(on_dir.ok());
  EXPECT_EQ(on_dir.error().kind(), core::ErrorKind::Io);
}

TEST_F(FilesTest, CreateDirsSetsTheModeOfTheLastOnly) {
  auto deep = dir / "a" / "b";
  ASSERT_TRUE(core::create_dirs(deep, fs::perms::owner_all).ok());
  EXPECT_EQ(mode_of(deep), 0700u);
  ::chmod(deep.c_str(), 0755);
  ASSERT_TRUE(core::create_dirs(deep, fs::perms::owner_all).ok());  // existing: narrowed too
  EXPECT_EQ(mode_of(deep), 0700u);
  std::ignore = core::write_file_in_place(dir / "file", "x");
  EXPECT_FALSE(core::create_dirs(dir / "file" / "sub").ok());
}

}  // namespace
