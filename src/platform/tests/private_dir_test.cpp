/*
 * Tests opening private folders. A symlink standing in for the folder and a folder open to others
 * are both refused with fixed messages. A missing folder is made with mode 0700, including as a
 * child of a folder already opened. A folder owned by another user is refused. The runtime folder
 * goes under XDG_RUNTIME_DIR when that is absolute, and otherwise under a per-uid folder in /tmp.
 */
#include "platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace platform {
namespace {

using testing::TempDir;

// lstat makes a symlink report its own mode; the mask keeps the permission, setuid, setgid and
// sticky bits and drops the file type.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateDir, RefusesPlantedLinksAndOpenFolders) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "target");
  std::filesystem::permissions(tmp / "target", std::filesystem::perms(0700));
  std::filesystem::create_directory_symlink(tmp / "target", tmp / "link");
  auto link = open_private_dir(tmp / "link");
  ASSERT_FALSE(link.ok());
  // The link points at a 0700 folder, so the refusal comes from the link itself; the expected text
  // is the open error with its errno number.
  EXPECT_EQ(link.error().message(), "open " + (tmp / "link").string() + ": Not a directory (20)");

  std::filesystem::create_directory(tmp / "open");
  std::filesystem::permissions(tmp / "open", std::filesystem::perms(0755));
  auto open = open_private_dir(tmp / "open");
  ASSERT_FALSE(open.ok());
  // Mode 0755 lets others read and enter the folder, which fails the private check with kind
  // Permission.
  EXPECT_TRUE(open.error().is(core::ErrorKind::Permission));
  EXPECT_EQ(open.error().message(), (tmp / "open").string() + " is not a private folder of this user");

  // A folder that does not exist yet is created with mode 0700.
  auto made = open_private_dir(tmp / "made");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(mode_of(tmp / "made"), 0700u);
  // The two-argument form opens or makes a named folder inside an already opened one; its path
  // joins the two.
  auto child = open_private_dir(*made, "halvesta");
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_EQ(child->path, tmp / "made" / "halvesta");
  EXPECT_EQ(mode_of(tmp / "made/halvesta"), 0700u);
}

TEST(PrivateDir, RefusesAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir tmp;
  std::filesystem::create_directory(tmp / "theirs");
  std::filesystem::permissions(tmp / "theirs", std::filesystem::perms(0700));
  // The folder's mode alone would pass the check, so handing it to uid and gid 65533 leaves the
  // owner check as the only reason to refuse it.
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65533, 65533), 0);
  auto r = open_private_dir(tmp / "theirs");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(core::ErrorKind::Permission));
}

TEST(PrivateDir, RuntimeDirIsTheXdgFolderWhenAbsolute) {
  TempDir tmp;
  auto r = open_runtime_dir(testing::fake_user({{"XDG_RUNTIME_DIR", tmp.path().string()}}), "halvesta");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->path, tmp / "halvesta");
  EXPECT_EQ(mode_of(tmp / "halvesta"), 0700u);

  // A relative XDG_RUNTIME_DIR is ignored and the fallback is /tmp/halvesta-<euid>/halvesta; for
  // euid 1000 that is /tmp/halvesta-1000/halvesta.
  auto fallback = open_runtime_dir(testing::fake_user({{"XDG_RUNTIME_DIR", "relative"}}), "halvesta");
  ASSERT_TRUE(fallback.ok()) << fallback.error().message();
  EXPECT_EQ(fallback->path, std::filesystem::path("/tmp/halvesta-" + std::to_string(::geteuid())) / "halvesta");
}

}  // namespace
}  // namespace platform
