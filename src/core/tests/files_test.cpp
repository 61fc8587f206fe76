#include "core/files.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "core/random.h"

namespace {

namespace fs = std::filesystem;

class ReadFileLimit : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file_of(size_t size) {
    fs::path p = dir_ / std::to_string(size);
    EXPECT_TRUE(core::write_file_atomic(p, std::string(size, 'x')).ok());
    return p;
  }
  fs::path dir_ = fs::temp_directory_path() / ("hv-core-" + core::uuid_v4());
};

// A pipe fed with `size` bytes by a writer thread, read through its /dev/fd path
// as a stream whose size nothing announces.
struct FedPipe {
  explicit FedPipe(size_t size) {
    EXPECT_EQ(::pipe(fds), 0);
    writer = std::thread([this, size] {
      const std::string data(size, 'y');
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
        if (n <= 0) break;  // the reader stopped early
        done += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
  }
  ~FedPipe() {
    ::close(fds[0]);
    writer.join();
  }
  fs::path path() const { return "/dev/fd/" + std::to_string(fds[0]); }
  int fds[2] = {-1, -1};
  std::thread writer;
};

TEST_F(ReadFileLimit, FilesAndStreamsUpToTheLimitAreRead) {
  constexpr size_t LIMIT = 100'000;
  for (size_t size : {size_t{0}, size_t{1}, LIMIT - 1, LIMIT}) {
    auto file = core::read_file(file_of(size), LIMIT);
    ASSERT_TRUE(file.ok()) << size;
    EXPECT_EQ(file->size(), size);
    FedPipe pipe(size);
    auto stream = core::read_file(pipe.path(), LIMIT);
    ASSERT_TRUE(stream.ok()) << size;
    EXPECT_EQ(*stream, std::string(size, 'y'));
  }
}

TEST_F(ReadFileLimit, OneByteMoreIsTooLarge) {
  constexpr size_t LIMIT = 100'000;
  auto file = core::read_file(file_of(LIMIT + 1), LIMIT);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), core::ErrorKind::TooLarge);
  EXPECT_EQ(file.error().message(), "larger than 100000 bytes");

  FedPipe pipe(LIMIT + 1);
  auto stream = core::read_file(pipe.path(), LIMIT);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind(), core::ErrorKind::TooLarge);

  // An endless device stops at the limit instead of filling memory.
  for (uint64_t limit : {uint64_t{0}, uint64_t{1} << 20}) {
    auto zero = core::read_file("/dev/zero", limit);
    ASSERT_FALSE(zero.ok()) << limit;
    EXPECT_EQ(zero.error().kind(), core::ErrorKind::TooLarge);
  }
}

TEST_F(ReadFileLimit, SystemErrorsKeepTheirTextAndGetAKind) {
  auto missing = core::read_file(dir_ / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto folder = core::read_file(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), core::ErrorKind::Io);
  EXPECT_EQ(folder.error().message(), "Is a directory");
}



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
