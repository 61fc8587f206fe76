/*
 * These tests check how a data folder is turned into a show-socket name, and how an agent's show
 * event is woken by `signal_show_event` for the same user. `create_show_event` makes the listening
 * event. `wait` reports whether a signal arrived, `stop` releases a blocked wait, and closing the
 * event removes its socket. The tests also cover timeouts, stale sockets, long runtime paths, the
 * fallback when there is no runtime folder, and refusal across users.
 */
#include "paths/show_event.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace paths {
namespace {

using namespace std::chrono_literals;
using platform::testing::fake_user;
using platform::testing::TempDir;

TEST(ShowSocketName, HashAndForm) {
  // The empty string hashes to this value. The check on "/" below expects this same hex, so the
  // root path is hashed as an empty string.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64(R"(\\?\c:\users\user\appdata\local\halvesta)"), 0x152f6056ee77de18ULL);

  // A hash with leading zero digits keeps them.
  for (int i = 0;; ++i) {
    // Counts upward until a path's hash has a zero top hex digit, so padding can be checked
    // without a hand-picked input.
    std::string p = "/no/such/folder" + std::to_string(i);
    // The shift keeps the top 4 bits, which form the first of the 16 hex digits.
    if ((fnv1a_64(p) >> 60) != 0) continue;
    std::string name = show_socket_name(p);
    // "show-" is 5 characters, the hash is 16 and ".sock" is 5, so the name is 26 long even when
    // the hash starts with zeros.
    EXPECT_EQ(name.size(), 26u);
    EXPECT_EQ(name.substr(0, 6), "show-0");
    break;
  }
  EXPECT_EQ(show_socket_name("/"), "show-cbf29ce484222325.sock");
}

// A trailing slash, repeated slashes and a directory symlink must all give the name of the folder
// they reach.
TEST(ShowSocketName, SameFolderSameName) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "Data");
  std::filesystem::create_directory_symlink(tmp / "Data", tmp / "link");
  const std::string base = show_socket_name(tmp / "Data");
  EXPECT_EQ(show_socket_name((tmp / "Data").string() + "/"), base);
  EXPECT_EQ(show_socket_name((tmp / "Data").string() + "///"), base);
  EXPECT_EQ(show_socket_name(tmp / "link"), base);
  // The folder "x" does not exist, so this only checks that a trailing empty element gives the
  // same name as the form without it.
  EXPECT_EQ(show_socket_name(tmp / "x" / ".." / "Data"), show_socket_name(tmp / "x" / ".." / "Data" / ""));
  // Linux folders are case-sensitive: these are two folders.
  EXPECT_NE(show_socket_name(tmp / "data"), base);
  // A missing folder is hashed as written.
  char hex[17];
  // Builds the expected name the way the code must: zero-padded, 16 lowercase hex digits.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a_64("/no/such/dir")));
  EXPECT_EQ(show_socket_name("/no/such/dir/"), std::string("show-") + hex + ".sock");
}

// Members are initialised in declaration order, so `runtime_` already exists when `user_` reads
// its path as XDG_RUNTIME_DIR.
class ShowSignal : public ::testing::Test {
 protected:
  TempDir runtime_;
  TempDir data_;
  platform::UserContext user_ = fake_user({{"XDG_RUNTIME_DIR", runtime_.path().string()}});
};

TEST_F(ShowSignal, ReachesTheWaitingAgent) {
  auto event = create_show_event(data_.path(), user_);
  ASSERT_TRUE(event.ok()) << event.error().message();
  // The wait with no argument blocks, so it runs on another thread while this one signals.
  auto waiter = std::async(std::launch::async, [&] { return event->wait(); });
  auto sent = signal_show_event(data_.path(), 2s, user_);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_TRUE(*sent);
  // The 5 s bound turns a lost signal into a failure instead of a hung test.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto woke = waiter.get();
  ASSERT_TRUE(woke.ok());
  EXPECT_TRUE(*woke);
  EXPECT_TRUE(std::filesystem::exists(runtime_ / "halvesta" / show_socket_name(data_.path())));
}

TEST_F(ShowSignal, EarlySignalsFoldIntoOne) {
  auto event = create_show_event(data_.path(), user_);
  ASSERT_TRUE(event.ok());
  // Three signals are sent before any wait.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*signal_show_event(data_.path(), 0ms, user_));
  // The first wait consumes the pending wake-up.
  EXPECT_TRUE(*event->wait(0ms));
  // The second wait finds nothing, so the three signals counted as one.
  EXPECT_FALSE(*event->wait(20ms));
}

TEST_F(ShowSignal, AbsentAfterTheLimit) {
  auto start = std::chrono::steady_clock::now();
  // With no agent, the signaller keeps trying until its limit runs out. It then answers false,
  // which is not an error.
  auto none = signal_show_event(data_.path(), 200ms, user_);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // A limit of 0 ms still makes one attempt and answers at once.
  auto once = signal_show_event(data_.path(), 0ms, user_);
  ASSERT_TRUE(once.ok());
  EXPECT_FALSE(*once);

  // An agent of another data folder is not ours.
  TempDir other;
  // This agent listens under the other folder's hash, so the signal for `data_` never reaches it.
  auto event = create_show_event(other.path(), user_);
  ASSERT_TRUE(event.ok());
  EXPECT_FALSE(*signal_show_event(data_.path(), 60ms, user_));
  EXPECT_FALSE(*event->wait(0ms));
}

TEST_F(ShowSignal, WaitsForAnAgentThatStartsLate) {
  // The agent appears 120 ms after signalling starts. The 5 s limit must keep the signaller
  // retrying until it connects.
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(120ms);
    return create_show_event(data_.path(), user_);
  });
  auto sent = signal_show_event(data_.path(), 5s, user_);
  auto event = late.get();
  ASSERT_TRUE(event.ok());
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(*sent);
  EXPECT_TRUE(*event->wait(0ms));
}

TEST_F(ShowSignal, StaleSocketOfAKilledAgentDoesNotBlockTheNext) {
  // The pipe lets the parent kill the child only after the child has created its event. The child
  // writes 1 on success and 0 on failure.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto event = create_show_event(data_.path(), user_);
    char c = event.ok() ? 1 : 0;
    [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // SIGKILL runs no destructors, so the dead agent's socket file is still there.
  const auto socket = runtime_ / "halvesta" / show_socket_name(data_.path());
  ASSERT_TRUE(std::filesystem::exists(socket));
  auto stale = signal_show_event(data_.path(), 0ms, user_);
  ASSERT_TRUE(stale.ok()) << stale.error().message();
  // A socket file with no listener is treated as no agent, not as an error.
  EXPECT_FALSE(*stale);

  // A new agent must be able to take the name over from the stale file.
  auto event = create_show_event(data_.path(), user_);
  ASSERT_TRUE(event.ok()) << event.error().message();
  EXPECT_TRUE(*signal_show_event(data_.path(), 0ms, user_));
  EXPECT_TRUE(*event->wait(0ms));
}

TEST_F(ShowSignal, ClosingTheAgentRemovesOnlyItsOwnSocket) {
  const auto socket = runtime_ / "halvesta" / show_socket_name(data_.path());
  {
    auto first = create_show_event(data_.path(), user_);
    ASSERT_TRUE(first.ok());
    // A second creation takes the name; closing the first must leave it.
    auto second = create_show_event(data_.path(), user_);
    ASSERT_TRUE(second.ok());
    { auto gone = std::move(first); }
    EXPECT_TRUE(std::filesystem::exists(socket));
    EXPECT_TRUE(*signal_show_event(data_.path(), 0ms, user_));
    EXPECT_TRUE(*second->wait(0ms));
  }
  // Leaving the scope destroys `second`, which does remove the socket.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ShowSignal, StopReleasesTheWaiter) {
  auto event = create_show_event(data_.path(), user_);
  ASSERT_TRUE(event.ok());
  auto waiter = std::async(std::launch::async, [&] { return event->wait(); });
  // `stop` must wake the blocked wait, which then reports false.
  event->stop();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(*waiter.get());
}

TEST_F(ShowSignal, LongRuntimePathIsReachedThroughTheOpenFolder) {
  // This pushes the full socket path past the 108 bytes that a Linux Unix-domain socket address
  // holds. The test expects create and signal to work anyway.
  std::filesystem::path deep = runtime_.path();
  while (deep.native().size() < 120) deep /= "long-folder-name";
  std::filesystem::create_directories(deep);
  auto user = fake_user({{"XDG_RUNTIME_DIR", deep.string()}});
  auto event = create_show_event(data_.path(), user);
  ASSERT_TRUE(event.ok()) << event.error().message();
  EXPECT_TRUE(*signal_show_event(data_.path(), 0ms, user));
  EXPECT_TRUE(*event->wait(0ms));
}

TEST_F(ShowSignal, TmpFallbackWithoutRuntimeDir) {
  // No XDG_RUNTIME_DIR is set, so both sides must agree on the fallback location.
  auto user = fake_user({});
  auto event = create_show_event(data_.path(), user);
  ASSERT_TRUE(event.ok()) << event.error().message();
  EXPECT_TRUE(*signal_show_event(data_.path(), 0ms, user));
  EXPECT_TRUE(*event->wait(0ms));
}

TEST_F(ShowSignal, AnotherUsersFolderIsAnErrorAtOnce) {
  // Only root can switch the child to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the signaller as another user";
  auto event = create_show_event(data_.path(), user_);
  ASSERT_TRUE(event.ok());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups, then gid, then uid: once the uid is no longer root, the group calls would be
    // refused. Exit codes tell the outcomes apart: 0 is a Permission error, 10 a failed switch, 11
    // too slow, 12 reached the agent, 13 treated as absent and 14 any other error.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65533, 65533, 65533) != 0 ||
        ::setresuid(65533, 65533, 65533) != 0)
      ::_exit(10);
    auto start = std::chrono::steady_clock::now();
    auto r = signal_show_event(data_.path(), 2s, user_);
    // With a 2 s limit, an answer within 1 s shows the permission error is reported at once
    // instead of being retried.
    if (std::chrono::steady_clock::now() - start > 1s) ::_exit(11);
    if (r.ok()) ::_exit(*r ? 12 : 13);
    ::_exit(r.error().is(core::ErrorKind::Permission) ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(*event->wait(0ms));
}

}  // namespace
}  // namespace paths
