/*
 * Tests the local signal socket. A connection from another user must not wake the listener, even
 * though that user's send reports delivery. The socket file is made with mode 0600, given up when
 * its listener is replaced, and removed when the listener ends. Each test opens a fresh temporary
 * folder as an OpenDir and names the socket within it.
 */
#include "platform/local_signal.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

OpenDir open_dir(const std::filesystem::path& path) {
  return OpenDir{UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path};
}

TEST(LocalSignal, AnotherUsersConnectionDoesNotCount) {
  // Switching the child to another uid and gid needs root; without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir tmp;
  // A folder and socket everyone may use, so only the peer check stands in the way.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  OpenDir dir = open_dir(tmp.path());
  auto listener = SignalListener::create(dir, "s.sock");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // With the folder and the socket open to everyone, the child's connect succeeds, so only the
  // listener's peer check can reject it.
  ASSERT_EQ(::chmod((tmp / "s.sock").c_str(), 0666), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code tells the parent where the child failed: 10 when dropping to uid and gid 65533
    // did not work, 11 when the send did not report Delivered.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65533, 65533, 65533) != 0 ||
        ::setresuid(65533, 65533, 65533) != 0)
      ::_exit(10);
    auto r = send_signal(dir, "s.sock");
    ::_exit(r.ok() && *r == SignalAttempt::Delivered ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The other user's send got through at the socket level but must not count, so a 100ms wait sees
  // nothing; the same user's send just after does wake the listener.
  EXPECT_FALSE(*listener->wait(100ms));

  EXPECT_EQ(*send_signal(dir, "s.sock"), SignalAttempt::Delivered);
  EXPECT_TRUE(*listener->wait(0ms));
}

TEST(LocalSignal, SocketFileIsPrivateAndRemovedWithItsListener) {
  TempDir tmp;
  OpenDir dir = open_dir(tmp.path());
  {
    auto first = SignalListener::create(dir, "a.sock");
    auto second = SignalListener::create(dir, "b.sock");
    ASSERT_TRUE(first.ok() && second.ok());
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "a.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    *first = std::move(*second);  // a.sock is given up, b.sock kept
    EXPECT_FALSE(std::filesystem::exists(tmp / "a.sock"));
    EXPECT_EQ(*send_signal(dir, "b.sock"), SignalAttempt::Delivered);
    EXPECT_TRUE(*first->wait(0ms));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "b.sock"));
  // With neither a listener nor a socket file, a send reports NotYet rather than an error.
  EXPECT_EQ(*send_signal(dir, "b.sock"), SignalAttempt::NotYet);
}

}  // namespace
}  // namespace platform
