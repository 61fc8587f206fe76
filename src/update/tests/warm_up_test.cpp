/*
 * Checks that the built-in warm-up message has the expected layout. Also checks that the warm-up
 * callback accepts a well-formed signed bundle and rejects two kinds of broken bundle: one with a
 * corrupt model file, and one whose tokenizer has a special token renamed.
 */
#include "update/warm_up.h"

#include <gtest/gtest.h>

#include "bundle_fixture.h"
#include "core/text.h"

namespace {

using namespace update;
using namespace update::testing;

// Writes the files as bundle "b" in a fresh data folder and opens it with the test keys. A load
// failure gets the "test bundle" prefix, so tests can tell it apart from a warm-up failure.
core::Result<void> warm_up_files(const Files& files) {
  DataDir d;
  write_files(d / "b", files);
  auto bundle = infer::open_bundle(d / "b", keys());
  if (!bundle) return core::Error(core::ErrorKind::Internal, "test bundle does not load: " + bundle.error().message());
  return warm_up_callback()(*bundle);
}

TEST(WarmUp, MessageShape) {
  const std::string_view m = WARM_UP_MESSAGE;
  EXPECT_TRUE(m.starts_with("From: Halvesta <"));
  EXPECT_NE(m.find("Subject: Warm-up\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"), std::string_view::npos);
  EXPECT_TRUE(m.ends_with(" today.\r\n"));
  // The header must end with CRLF CRLF, never with a bare LF pair.
  EXPECT_EQ(m.find("\n\n"), std::string_view::npos);
}

TEST(WarmUp, AWorkingBundlePasses) {
  auto r = warm_up_files(signed_bundle("1.0"));
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST(WarmUp, BrokenModelOrTokenizerFails) {
  auto model = warm_up_files(signed_bundle("1.0", {{"model.onnx", "not a model"}}));
  ASSERT_FALSE(model.ok());
  // The failure must come from the warm-up itself, not from loading the bundle.
  EXPECT_EQ(model.error().message().find("test bundle"), std::string::npos) << model.error().message();

  std::string tokenizer = signed_bundle("1.0").at("tokenizer.json");
  size_t replaced = 0;
  // Both strings are 7 characters long, so the search resumes at the replaced spot, where nothing
  // matches any more.
  for (size_t at = tokenizer.find("\"[HID]\""); at != std::string::npos; at = tokenizer.find("\"[HID]\"", at)) {
    tokenizer.replace(at, 7, "\"[HIX]\"");
    ++replaced;
  }
  ASSERT_GT(replaced, 0u);
  auto special = warm_up_files(signed_bundle("1.0", {{"tokenizer.json", tokenizer}}));
  ASSERT_FALSE(special.ok());
  // The error names the special token that is now missing.
  EXPECT_NE(special.error().message().find("[HID]"), std::string::npos) << special.error().message();
}

}  // namespace
