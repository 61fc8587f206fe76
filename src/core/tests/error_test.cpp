#include "core/error.h"

#include <gtest/gtest.h>

namespace {

core::Result<int> failing() { return core::Error(core::ErrorKind::NotFound, "manifest.json: not found"); }

TEST(Error, KindSurvivesContextsAndShowsChain) {
  auto r = failing().context("open bundle").context("load model");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::NotFound);
  EXPECT_TRUE(r.error().is(core::ErrorKind::NotFound));
  EXPECT_EQ(r.error().message(), "load model: open bundle: manifest.json: not found");
  EXPECT_EQ(r.error().headline(), "load model");
  EXPECT_EQ(failing().error().headline(), "manifest.json: not found");
  EXPECT_EQ(core::Error("plain").kind(), core::ErrorKind::Other);
}

TEST(Error, EveryKindHasText) {
  for (std::size_t i = 0; i < core::ERROR_KIND_TEXTS.size(); ++i)
    EXPECT_FALSE(core::kind_text(static_cast<core::ErrorKind>(i)).empty());
  EXPECT_EQ(core::kind_text(core::ErrorKind::Internal), "internal error");
}

}  // namespace
