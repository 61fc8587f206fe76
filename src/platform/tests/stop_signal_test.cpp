#include "platform/stop_signal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Before arm() a stop signal ends the process as its default action does, so
// the commands that are not the long-running agent keep their Ctrl-C.
TEST(StopSignalDeathTest, UnarmedSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stop_signal::install();
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

// Armed, a signal taken by any thread, even one whose mask lets it through
// while the waiting thread blocks it, wakes the descriptor and is recorded;
// the interrupted code sees its errno unchanged, and later signals keep the
// first one's number.
TEST(StopSignal, ArmedSignalOnAnyThreadWakesTheDescriptor) {
  ASSERT_TRUE(stop_signal::install());
  ASSERT_TRUE(stop_signal::arm());
  ASSERT_GE(stop_signal::fd(), 0);
  EXPECT_FALSE(readable(stop_signal::fd()));
  EXPECT_EQ(stop_signal::received(), 0);

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
  int errno_after = 0;
  std::thread other([&] {
    // Threads inherit the mask: this one lets the signals through, as a
    // library's thread may.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    errno = EDOM;
    ::raise(SIGINT);  // handled before raise returns
    errno_after = errno;
    ::raise(SIGTERM);
  });
  other.join();
  EXPECT_EQ(errno_after, EDOM);
  EXPECT_EQ(stop_signal::wait(), SIGINT);
  EXPECT_TRUE(readable(stop_signal::fd()));
  EXPECT_TRUE(readable(stop_signal::fd())) << "the descriptor stays readable for every watcher";
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

}  // namespace
}  // namespace platform
