/*
 * Runs open_shared_library over a table of names. A bare soname found in the system's folders
 * opens, and cos resolves in it. An unknown soname, a missing absolute path and an empty name each
 * fail with kind Unavailable and a message that begins with the name.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "platform/shared_library.h"

namespace platform {
namespace {

TEST(SharedLibrary, OpensBySonameOrPathAndSaysWhyNot) {
  struct Case {
    std::string name;
    bool opens;
  };
  const Case cases[] = {
      {"libm.so.6", true},  // found in the system's folders
      {"libhalvesta-no-such-library.so.1", false},
      {"/nonexistent/libm.so.6", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto opened = open_shared_library(c.name);
    ASSERT_EQ(opened.ok(), c.opens) << c.name;
    if (c.opens) {
      EXPECT_NE(::dlsym(*opened, "cos"), nullptr);
    } else {
      EXPECT_EQ(opened.error().kind(), core::ErrorKind::Unavailable);
      // rfind from position 0 returns 0 only when the message begins with the name followed by "
      // does not load: "; for the empty name the message must begin with " does not load: "
      // itself.
      EXPECT_EQ(opened.error().message().rfind(c.name + " does not load: ", 0), 0u) << opened.error().message();
    }
  }
}

}  // namespace
}  // namespace platform
