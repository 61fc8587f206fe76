#include "update/activate.h"

#include <gtest/gtest.h>

#include "bundle_fixture.h"
#include "update/testing/dir_sync_observer.h"

namespace {

using namespace update;
using namespace update::testing;
using Names = std::vector<std::string>;

// A bundle folder only needs to exist for activation; its content marks which copy it is.
void stage(const DataDir& d, const std::string& version, const std::string& content = "new") {
  fs::create_directories(d / (".staging-" + version));
  ASSERT_TRUE(core::write_file_atomic(d / (".staging-" + version) / "copy", content).ok());
}

TEST(Activate, FirstActivationWritesCurrentOnly) {
  DataDir d;
  stage(d, "1.0");
  auto a = activate_bundle(d.root, "1.0", d / ".staging-1.0");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, (ActivatedBundle{"1.0", d / "1.0"}));
  EXPECT_EQ(listing(d.bundles()), (Names{"1.0", "current"}));
  EXPECT_EQ(read_text(d / "current"), "1.0");
}

TEST(Activate, SecondActivationRecordsPreviousAndPrunesTheRest) {
  DataDir d;
  stage(d, "1.0");
  ASSERT_TRUE(activate_bundle(d.root, "1.0", d / ".staging-1.0").ok());
  fs::create_directories(d / "0.9");
  fs::create_directories(d / ".staging-0.8");
  fs::create_directories(d / ".old-1.0-1");
  ASSERT_TRUE(core::write_file_atomic(d / "notes", "a plain file stays").ok());
  stage(d, "2.0");
  ASSERT_TRUE(activate_bundle(d.root, "2.0", d / ".staging-2.0").ok());
  EXPECT_EQ(listing(d.bundles()), (Names{"1.0", "2.0", "current", "notes", "previous"}));
  EXPECT_EQ(read_text(d / "current"), "2.0");
  EXPECT_EQ(read_text(d / "previous"), "1.0");
}

TEST(Activate, SameVersionAgainReplacesItsFolder) {
  DataDir d;
  stage(d, "1.0");
  ASSERT_TRUE(activate_bundle(d.root, "1.0", d / ".staging-1.0").ok());
  stage(d, "2.0");
  ASSERT_TRUE(activate_bundle(d.root, "2.0", d / ".staging-2.0").ok());
  stage(d, "2.0", "newer");
  ASSERT_TRUE(activate_bundle(d.root, "2.0", d / ".staging-2.0").ok());
  EXPECT_EQ(read_text(d / "2.0" / "copy"), "newer");
  EXPECT_EQ(read_text(d / "previous"), "1.0");  // unchanged
  EXPECT_EQ(listing(d.bundles()), (Names{"1.0", "2.0", "current", "previous"}));  // no .old- copy
}

TEST(Activate, FailedMoveRestoresTheEarlierCopy) {
  DataDir d;
  stage(d, "1.0", "first");
  ASSERT_TRUE(activate_bundle(d.root, "1.0", d / ".staging-1.0").ok());
  auto a = activate_bundle(d.root, "1.0", d / ".staging-missing");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind(), BundleError::Kind::Write);
  EXPECT_TRUE(a.error().message().starts_with("bundle files could not be written: ")) << a.error().message();
  EXPECT_EQ(read_text(d / "1.0" / "copy"), "first");
  EXPECT_EQ(read_text(d / "current"), "1.0");
}

TEST(Activate, PreviousNamingAMissingFolderKeepsNothingExtra) {
  DataDir d;
  fs::create_directories(d / "0.5");
  fs::create_directories(d / "0.6");
  ASSERT_TRUE(write_file_atomically(d / "previous", "0.4").ok());
  stage(d, "1.0");
  ASSERT_TRUE(activate_bundle(d.root, "1.0", d / ".staging-1.0").ok());
  EXPECT_EQ(listing(d.bundles()), (Names{"1.0", "current", "previous"}));
}

// The folder the agent runs on survives pruning even when the markers no longer
// name it: here the agent fell back to "previous" because "current" was broken.
TEST(Activate, PruningKeepsTheRunningBundle) {
  DataDir d;
  fs::create_directories(d / "1.0");  // running, named by previous
  fs::create_directories(d / "1.1");  // broken, named by current
  ASSERT_TRUE(write_file_atomically(d / "current", "1.1").ok());
  ASSERT_TRUE(write_file_atomically(d / "previous", "1.0").ok());
  stage(d, "2.0");
  ASSERT_TRUE(activate_bundle(d.root, "2.0", d / ".staging-2.0", "1.0").ok());
  EXPECT_EQ(listing(d.bundles()), (Names{"1.0", "1.1", "2.0", "current", "previous"}));
  EXPECT_EQ(read_text(d / "previous"), "1.1");
}

// When "previous" cannot be rewritten it still names an older version; the one
// that was current up to now is the last known to load and must stay.
TEST(Activate, PruningKeepsTheFormerCurrentWhenPreviousIsNotRecorded) {
  DataDir d;
  stage(d, "0.9");
  ASSERT_TRUE(activate_bundle(d.root, "0.9", d / ".staging-0.9").ok());
  stage(d, "1.0");
  ASSERT_TRUE(activate_bundle(d.root, "1.0", d / ".staging-1.0").ok());
  fs::create_directories(d / "previous.tmp");  // the marker write fails
  stage(d, "2.0");
  ASSERT_TRUE(activate_bundle(d.root, "2.0", d / ".staging-2.0").ok());
  EXPECT_EQ(read_text(d / "previous"), "0.9");
  EXPECT_TRUE(fs::is_directory(d / "1.0"));
  EXPECT_TRUE(fs::is_directory(d / "0.9"));
}

// What the bundles folder held at each flush of it, in order.
std::vector<std::string> flushed_states;
fs::path watched;

void record_flush(const fs::path& dir) {
  if (dir != watched) return;
  std::string state;
  for (const auto& name : listing(dir)) {
    state += name;
    if (name == "current" || name == "previous") state += "=" + read_text(dir / name);
    if (fs::exists(dir / name / "copy")) state += ":" + read_text(dir / name / "copy");
    state += " ";
  }
  flushed_states.push_back(state);
}

// Each step is flushed before the next one starts, so a power cut at any point
// leaves the markers naming folders that were already on disk; the folder
// being replaced is never missing.
TEST(Activate, EveryRenameAndMarkerWriteIsFlushed) {
  DataDir d;
  stage(d, "1.0");
  ASSERT_TRUE(activate_bundle(d.root, "1.0", d / ".staging-1.0").ok());
  stage(d, "1.1");
  ASSERT_TRUE(activate_bundle(d.root, "1.1", d / ".staging-1.1").ok());
  stage(d, "1.0", "again");
  watched = d.bundles();
  flushed_states.clear();
  set_dir_sync_observer(&record_flush);
  auto a = activate_bundle(d.root, "1.0", d / ".staging-1.0");
  set_dir_sync_observer(nullptr);
  ASSERT_TRUE(a.ok());
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(flushed_states,
            (Names{
                // the staged folder and the earlier copy swapped in one step
                ".staging-1.0:new 1.0:again 1.1:new current=1.1 previous=1.0 ",
                // the earlier copy moved to its old-copy name
                ".old-1.0-" + pid + ":new 1.0:again 1.1:new current=1.1 previous=1.0 ",
                // current written
                ".old-1.0-" + pid + ":new 1.0:again 1.1:new current=1.0 previous=1.0 ",
                // previous written (the old copy is already gone)
                "1.0:again 1.1:new current=1.0 previous=1.1 ",
            }));
}

TEST(BundleErrorText, Kinds) {
  EXPECT_EQ(BundleError::download(report::ConsoleError::too_large(536870912)).message(),
            "download failed: the console sent more than 536870912 bytes");
  EXPECT_EQ(BundleError::version_mismatch("1.4.1", "1.4.0").message(),
            "the console assigned 1.4.1 but the manifest says 1.4.0");
  EXPECT_EQ(BundleError::not_listed("extra.txt").message(), "extra.txt is not listed in the signed manifest");
  EXPECT_EQ(BundleError::hash_mismatch("labels.json").message(), "labels.json does not match the hash the console gave");
  EXPECT_EQ(BundleError::assignment("unexpected number of files").message(),
            "the bundle assignment is not usable: unexpected number of files");
  EXPECT_EQ(BundleError::warm_up("load model: bad").message(), "the model did not warm up: load model: bad");
  EXPECT_EQ(BundleError::verify(infer::BundleLoadError::hash("model.onnx")).message(),
            "the bundle does not verify: bundle file hash mismatch: model.onnx");
  EXPECT_EQ(BundleError::write(core::Error(core::ErrorKind::Io, "disk full")).message(), "bundle files could not be written: disk full");
}

}  // namespace
