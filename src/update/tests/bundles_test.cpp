/*
 * Tests of the bundle folder rules: which names count as plain, how the "current" and "previous"
 * markers are read, written and deleted, and how installed_bundle picks a usable bundle. Each test
 * works in its own DataDir and writes markers directly into its bundles folder. LogCapture swaps
 * the "update" logger for one that writes into a string stream, so a test can check exactly which
 * warnings installed_bundle logs.
 */
#include "update/bundles.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "bundle_fixture.h"
#include "update/logger.h"

namespace {

using namespace update;
using namespace update::testing;

// Captures this module's log lines for one test.
struct LogCapture {
  std::ostringstream out;
  LogCapture() {
    // spdlog refuses to register a second logger under a name already in use, so any existing
    // "update" logger is dropped first.
    spdlog::drop("update");
    auto l = std::make_shared<spdlog::logger>("update", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
    // Level name then message, so a warning reads "warning installed bundle 2.0 ...", which is the
    // form the fallback test matches.
    l->set_pattern("%l %v");
    l->set_level(spdlog::level::info);
    spdlog::register_logger(l);
  }
  // The registry keeps the logger alive, and the logger's sink writes into `out`; dropping it here
  // stops writes into a destroyed stream.
  ~LogCapture() { spdlog::drop("update"); }
  std::string text() const { return out.str(); }
};

TEST(PlainName, Rule) {
  // At most 64 characters, which must not start with '.', '-' or '_'; no "..", no trailing '.', no
  // space, slash, backslash, NUL or non-ASCII byte. Device names like con, AUX or LPT3 are refused
  // in any case and with an extension, but com0 and Com10 pass. The marker names are refused only
  // in lower case.
  const std::pair<std::string, bool> cases[] = {
      {"2.1.0", true},        {"v3_beta+1", true},   {"Com10", true},    {"com0", true},
      {"lpt0.x", true},       {"Current", true},     {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {"", false},   {".staging-1", false}, {"1..2", false},
      {"1.", false},          {"nul.1", false},      {"LPT3", false},    {"con", false},
      {"AUX.txt", false},     {"current", false},    {"previous", false}, {"-1", false},
      {"_a", false},          {"a/b", false},        {"a\\b", false},    {"a b", false},
      {"\xc3\xa9", false},    {std::string("a\0b", 3), false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_name(name), plain) << name;
}

TEST(Markers, ReadAsTrimmedPlainNames) {
  DataDir d;
  fs::create_directories(d.bundles());
  fs::create_directories(d / "1.2.0");
  // Surrounding CR, LF, tab and no-break space are trimmed; whatever remains must itself be a
  // plain name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"1.2.0\r\n", "1.2.0"},   {" \t1.2.0\u00a0", "1.2.0"}, {".hidden", std::nullopt},
      {"current", std::nullopt}, {"1.2.0 extra", std::nullopt}, {"\xff\xfe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(core::write_file_atomic(d / "current", text).ok());
    EXPECT_EQ(read_marker(d.root, "current"), want) << text;
  }
  fs::remove(d / "current");
  // A missing marker reads the same as an unusable one.
  EXPECT_EQ(read_marker(d.root, "current"), std::nullopt);
}

TEST(Markers, CurrentBundleDirNeedsAFolder) {
  DataDir d;
  // No bundles folder at all.
  EXPECT_EQ(current_bundle_dir(d.root), std::nullopt);
  fs::create_directories(d.bundles());
  ASSERT_TRUE(set_current_bundle(d.root, "2.0").ok());
  EXPECT_EQ(current_bundle_dir(d.root), std::nullopt);  // no folder
  ASSERT_TRUE(core::write_file_atomic(d / "2.0", "a file").ok());
  EXPECT_EQ(current_bundle_dir(d.root), std::nullopt);  // a plain file
  fs::remove(d / "2.0");
  fs::create_directories(d / "2.0");
  EXPECT_EQ(current_bundle_dir(d.root), d / "2.0");
}

TEST(Markers, SetCurrentWritesOrDeletes) {
  DataDir d;
  fs::create_directories(d.bundles());
  EXPECT_TRUE(set_current_bundle(d.root, std::nullopt).ok());  // nothing to delete
  ASSERT_TRUE(set_current_bundle(d.root, "1.4.0").ok());
  EXPECT_EQ(read_text(d / "current"), "1.4.0");
  EXPECT_EQ(listing(d.bundles()), std::vector<std::string>{"current"});  // no current.tmp
  // A name that is not plain removes the marker instead of being written, and the call still
  // succeeds.
  ASSERT_TRUE(set_current_bundle(d.root, "../evil").ok());              // not plain: deleted
  EXPECT_FALSE(fs::exists(d / "current"));
  ASSERT_TRUE(set_current_bundle(d.root, "1.4.0").ok());
  ASSERT_TRUE(set_current_bundle(d.root, std::nullopt).ok());
  EXPECT_FALSE(fs::exists(d / "current"));
}

TEST(Markers, AtomicWriteFailureKeepsTheOldContent) {
  DataDir d;
  fs::create_directories(d.bundles());
  ASSERT_TRUE(write_file_atomically(d / "previous", "1.0").ok());
  fs::create_directories(d / "previous.tmp");  // the temporary cannot be created
  // The new content goes to the temporary before any rename, so the failure leaves the old marker
  // whole.
  auto w = write_file_atomically(d / "previous", "2.0");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(read_text(d / "previous"), "1.0");
}

TEST(InstalledBundle, FallsBackFromCurrentToPrevious) {
  DataDir d;
  LogCapture log;
  EXPECT_EQ(installed_bundle(d.root, keys()), std::nullopt);  // neither marker
  EXPECT_EQ(log.text(), "");

  write_files(d / "1.0", signed_bundle("1.0"));
  auto broken = signed_bundle("2.0");
  broken["manifest.sig"] = infer::testing::Signer().sign(broken["manifest.json"]);  // an untrusted key
  write_files(d / "2.0", broken);
  ASSERT_TRUE(write_file_atomically(d / "current", "2.0").ok());
  ASSERT_TRUE(write_file_atomically(d / "previous", "1.0").ok());

  // The current bundle fails its signature check, so the previous one is returned.
  EXPECT_EQ(installed_bundle(d.root, keys()), d / "1.0");
  const std::string text = log.text();
  // Exactly one warning line, for the rejected current bundle.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.starts_with("warning installed bundle 2.0 not usable: bundle signature invalid")) << text;
  EXPECT_EQ(read_text(d / "current"), "2.0");  // no marker is rewritten

  ASSERT_TRUE(write_file_atomically(d / "current", ".2.0").ok());  // not plain: skipped silently
  EXPECT_EQ(installed_bundle(d.root, keys()), d / "1.0");
  fs::remove_all(d / "1.0");
  // With the previous folder gone as well, nothing is usable.
  EXPECT_EQ(installed_bundle(d.root, keys()), std::nullopt);
}

}  // namespace
