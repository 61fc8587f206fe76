#include "core/files.h"

#include <fcntl.h>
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
  EXPECT_EQ(missing.error().message(), "No such file or directory (2)");
  auto folder = core::read_file(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), core::ErrorKind::Io);
  EXPECT_EQ(folder.error().message(), "Is a directory (21)");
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

// What an earlier run left at the temporary name (a file with wider rights, a
// link elsewhere) is removed first, so the result is this user's alone and
// nothing is written through the link.
TEST_F(FilesTest, AtomicWriteWithAFreshTemporaryLeavesAPrivateFile) {
  const auto target = dir / "token";
  const auto tmp = dir / "token.tmp";
  ASSERT_TRUE(core::write_file_in_place(dir / "elsewhere", "keep").ok());
  for (bool as_link : {false, true}) {
    if (as_link) {
      fs::create_symlink(dir / "elsewhere", tmp);
    } else {
      ASSERT_TRUE(core::write_file_in_place(tmp, "old").ok());
      ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
    }
    ASSERT_TRUE(core::write_file_atomic(target, "secret", {.fresh_temporary = true}).ok()) << as_link;
    EXPECT_EQ(*core::read_file(target), "secret");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_EQ(*core::read_file(dir / "elsewhere"), "keep");
  EXPECT_FALSE(core::write_file_atomic(dir / "missing" / "f", "x", {.fresh_temporary = true}).ok());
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

// A process of the same user can put anything in the data folder: a FIFO, a
// link to a device or to another file. Readers and writers of such files never
// wait, never read past their cap, and never write through the link.
TEST_F(FilesTest, DataFolderFilesMustBeRegular) {
  ASSERT_TRUE(core::write_file_in_place(dir / "plain", "abc").ok());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directories(dir / "sub");
  const std::string not_regular = "not a regular file";
  struct Case {
    const char* name;
    uint64_t cap;
    bool follow_link;
    std::string want;  // the text read, or the error message
  };
  const Case cases[] = {
      {"plain", 3, false, "abc"},
      {"plain", 2, false, "larger than 2 bytes"},
      {"fifo", 100, false, not_regular},
      {"fifo", 100, true, not_regular},
      {"zero", 100, false, not_regular},
      {"zero", 100, true, not_regular},
      {"link", 100, false, not_regular},
      {"link", 100, true, "abc"},
      {"sub", 100, false, "Is a directory (21)"},
      {"absent", 100, false, "No such file or directory (2)"},
  };
  for (const auto& c : cases) {
    auto got = core::read_regular_file(dir / c.name, c.cap, c.follow_link);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.name << " " << c.follow_link;
  }
  // A FIFO that a writer holds open is not read either.
  {
    const int w = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(w, 0);
    EXPECT_EQ(core::read_regular_file(dir / "fifo", 100).error().message(), not_regular);
    ::close(w);
  }
  for (const char* name : {"fifo", "zero", "link"}) {
    auto in_place = core::write_file_in_place(dir / name, "x");
    ASSERT_FALSE(in_place.ok()) << name;
    EXPECT_EQ(in_place.error().message(), not_regular) << name;
  }
  EXPECT_EQ(*core::read_file(dir / "plain"), "abc");  // not written through the link
  ASSERT_EQ(::mkfifo((dir / "atomic.tmp").c_str(), 0600), 0);
  auto atomic = core::write_file_atomic(dir / "atomic", "x");
  ASSERT_FALSE(atomic.ok());
  EXPECT_EQ(atomic.error().message(), "create " + (dir / "atomic.tmp").string() + ": " + not_regular);
}

}  // namespace
