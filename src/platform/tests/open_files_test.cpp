#include "platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace platform {
namespace {

// A soft limit below the hard one is raised to it; one already there stays.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max == RLIM_INFINITY || original.rlim_max < 128) GTEST_SKIP() << "no finite hard limit to raise to";
  for (rlim_t soft : {rlim_t{64}, original.rlim_max}) {
    rlimit lowered = original;
    lowered.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(raise_open_file_limit(), static_cast<uint64_t>(original.rlim_max)) << "soft " << soft;
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max) << "soft " << soft;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace platform
