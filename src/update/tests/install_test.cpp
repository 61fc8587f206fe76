/*
 * Tests installing a console-assigned bundle: install_assignment takes a BundleInstaller rooted at
 * a temporary data folder and a fetcher backed by FakeConsole, which serves files from memory and
 * logs each request. The assignment is checked first, before any fetch or folder. Files are then
 * fetched in name order into a staging folder, and each is hashed as it arrives. The bundle is
 * then verified against the signed manifest and warmed up. Activation writes the "current" marker,
 * moves the old version to "previous" and prunes other folders. The failure cases check that the
 * earlier bundle, its markers and the absence of staging folders survive.
 */
#include "update/install.h"

#include <gtest/gtest.h>

#include "bundle_fixture.h"

namespace {

using namespace update;
using namespace update::testing;
using Kind = BundleError::Kind;
using Names = std::vector<std::string>;

// Serves files from memory and records what was asked for.
struct FakeConsole {
  // Served bytes, keyed by file name only, so the requested version does not change what is
  // returned.
  Files files;
  // Every request as "version/name", in call order, including requests that then fail.
  std::vector<std::string> asked{};
  // When set, every request returns this error before any lookup.
  std::optional<report::ConsoleError> fail{};

  // The lambda captures this, so the FakeConsole must outlive each call made through it. Checks
  // run in order: the forced failure, then a missing name (refused 404), then a size above the
  // caller's limit (too_large with that limit).
  BundleFetcher fetcher() {
    return [this](const std::string& version, const std::string& name, uint64_t limit)
               -> report::ConsoleResult<std::string> {
      asked.push_back(version + "/" + name);
      if (fail) return *fail;
      auto it = files.find(name);
      if (it == files.end()) return report::ConsoleError::refused(404, "bundle_file", name + " of " + version);
      if (it->second.size() > limit) return report::ConsoleError::too_large(limit);
      return it->second;
    };
  }
};

// The installer keeps its other settings, such as max_file_bytes, at their defaults.
BundleInstaller installer_for(const DataDir& d) { return BundleInstaller{d.root, keys(), warm_up_callback()}; }

BundleResult<ActivatedBundle> install(const DataDir& d, const report::BundleAssignment& a, FakeConsole& console) {
  return install_assignment(installer_for(d), a, console.fetcher());
}

// With nothing installed yet, the first activation has no older version to record as "previous".
TEST(Install, FirstWritesCurrentOnlySecondSetsPreviousAndPrunes) {
  DataDir d;
  FakeConsole one{signed_bundle("1.0")};
  auto first = install(d, assignment_for("1.0", one.files), one);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->dir, d / "1.0");
  EXPECT_EQ(listing(d.bundles()), (Names{"1.0", "current"}));
  EXPECT_EQ(installed_bundle(d.root, keys()), d / "1.0");
  // Files are fetched in name order.
  EXPECT_EQ(one.asked, (Names{"1.0/calibration.json", "1.0/labels.json", "1.0/manifest.json", "1.0/manifest.sig",
                              "1.0/model.onnx", "1.0/tokenizer.json"}));

  fs::create_directories(d / "0.1");
  FakeConsole two{signed_bundle("2.0")};
  auto second = install(d, assignment_for("2.0", two.files), two);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(listing(d.bundles()), (Names{"1.0", "2.0", "current", "previous"}));
  // The marker is a file holding the version text, not a link.
  EXPECT_EQ(read_text(d / "previous"), "1.0");
  EXPECT_EQ(installed_bundle(d.root, keys()), d / "2.0");
}

// Hash comparison ignores hex case, and a staging folder left by an earlier attempt is discarded
// rather than reused.
TEST(Install, UpperCaseHashesAndALeftoverStagingFolder) {
  DataDir d;
  FakeConsole console{signed_bundle("1.0")};
  auto a = assignment_for("1.0", console.files);
  // Upper-cases only the hex digits of model.onnx's hash; the served bytes are unchanged.
  for (char& c : a.files["model.onnx"]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::create_directories(d / ".staging-1.0");
  ASSERT_TRUE(core::write_file_atomic(d / ".staging-1.0" / "stale.bin", "from an earlier attempt").ok());
  auto got = install(d, a, console);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Checks that the stale file was not carried from staging into the activated folder.
  EXPECT_FALSE(fs::exists(d / "1.0" / "stale.bin"));
  EXPECT_FALSE(fs::exists(d / ".staging-1.0"));
}

// Every failure leaves the installed bundle and its markers as they were and
// no staging folder behind.
TEST(Install, FailuresLeaveTheMarkersUntouched) {
  DataDir d;
  FakeConsole good{signed_bundle("1.0")};
  ASSERT_TRUE(install(d, assignment_for("1.0", good.files), good).ok());

  struct Case {
    std::string name;
    Files served;
    report::BundleAssignment assignment;
    std::string want;
    Names asked;  // empty: not checked
  };
  std::vector<Case> cases;
  {
    Files f = signed_bundle("2.0");
    auto a = assignment_for("2.0", f);
    for (int i = 0; i < 27; ++i) a.files["extra" + std::to_string(i)] = std::string(64, 'a');
    ASSERT_EQ(a.files.size(), 33u);
    cases.push_back({"33 files", f, a, "the bundle assignment is not usable: unexpected number of files", {}});
  }
  {
    // Hashes are checked as each file arrives: the expected log stops at manifest.json, so
    // manifest.sig is never fetched.
    Files f = {{"a.txt", "a"}, {"manifest.json", "{}"}, {"manifest.sig", "sig"}};
    auto a = assignment_for("2.0", f);
    a.files["manifest.json"] = std::string(64, '0');
    cases.push_back({"second of three hashes wrong", f, a, "manifest.json does not match the hash the console gave",
                     {"2.0/a.txt", "2.0/manifest.json"}});
  }
  {
    // notes.txt is served and assigned with a correct hash, but the signed manifest does not list
    // it.
    Files f = signed_bundle("2.0", {{"notes.txt", "not signed"}}, {"notes.txt"});
    cases.push_back({"file not listed", f, assignment_for("2.0", f), "notes.txt is not listed in the signed manifest", {}});
  }
  {
    Files f = signed_bundle("1.4.0");
    cases.push_back({"version mismatch", f, assignment_for("1.4.1", f),
                     "the console assigned 1.4.1 but the manifest says 1.4.0", {}});
  }
  {
    // The hashes match these bytes, so only the warm-up callback fails; only the message prefix is
    // fixed because the loader's detail follows it.
    Files f = signed_bundle("2.0", {{"model.onnx", "this is not an ONNX model"}});
    cases.push_back({"model does not load", f, assignment_for("2.0", f), "the model did not warm up: ", {}});
  }
  {
    Files f = signed_bundle("2.0");
    auto a = assignment_for("2.0", f);
    // The assignment was built before this change, so it still carries the hash of the original
    // bytes.
    f["labels.json"] += " ";  // the console serves other bytes than its hash says
    cases.push_back({"hash of a served file", f, a, "labels.json does not match the hash the console gave", {}});
  }
  {
    Files f = signed_bundle("2.0");
    // A fresh Signer has a key outside keys(), so the signature is well-formed but not trusted.
    f["manifest.sig"] = infer::testing::Signer().sign(f["manifest.json"]);
    cases.push_back({"untrusted signature", f, assignment_for("2.0", f),
                     "the bundle does not verify: bundle signature invalid", {}});
  }

  // Every case reuses the data folder of the good install, so each check also shows that earlier
  // failures left nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsole console{c.served};
    auto got = install(d, c.assignment, console);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    if (!c.asked.empty()) { EXPECT_EQ(console.asked, c.asked); }
    EXPECT_EQ(listing(d.bundles()), (Names{"1.0", "current"}));
    EXPECT_EQ(read_text(d / "current"), "1.0");
  }
}

// Every case gets a fresh data folder, so the bundles folder can only exist if a case made it.
TEST(Install, AssignmentIsCheckedBeforeAnyFolderIsMade) {
  // Uppercase hex, which is accepted, so each case fails only on the field it changes.
  const std::string hash(64, 'A');
  struct Case {
    report::BundleAssignment a;
    std::string want;
  };
  const Case cases[] = {
      {{"..", {{"manifest.json", hash}}}, "bundle_version is not a plain version"},
      {{"2.0", {}}, "unexpected number of files"},
      {{"2.0", {{".hidden", hash}, {"manifest.json", hash}, {"manifest.sig", hash}}}, "a file name is not a plain name"},
      {{"2.0", {{"nul.txt", hash}, {"manifest.json", hash}, {"manifest.sig", hash}}}, "a file name is not a plain name"},
      {{"2.0", {{"manifest.json", hash + "0"}, {"manifest.sig", hash}}}, "a file hash is not SHA-256 hex"},
      {{"2.0", {{"manifest.json", std::string(64, 'g')}, {"manifest.sig", hash}}}, "a file hash is not SHA-256 hex"},
      {{"2.0", {{"manifest.json", hash}, {"model.onnx", hash}}}, "the manifest or its signature is missing"},
  };
  for (const auto& c : cases) {
    DataDir d;
    FakeConsole console;
    auto got = install(d, c.a, console);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().kind(), Kind::Assignment);
    EXPECT_EQ(got.error().subject(), c.want);
    EXPECT_TRUE(console.asked.empty());
    EXPECT_FALSE(fs::exists(d.bundles()));
  }
  // A two-file assignment holding just the manifest and its signature, with lowercase hashes,
  // passes.
  EXPECT_TRUE(check_assignment({"2.0", {{"manifest.json", hash}, {"manifest.sig", std::string(64, 'f')}}}).ok());
}

TEST(Install, DownloadErrorsAndTheByteLimit) {
  DataDir d;
  FakeConsole console{signed_bundle("2.0")};
  auto installer = installer_for(d);
  // calibration.json sorts first, so the first fetch already exceeds the limit by one byte and no
  // other file is asked for.
  installer.max_file_bytes = console.files.at("calibration.json").size() - 1;
  auto got = install_assignment(installer, assignment_for("2.0", console.files), console.fetcher());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Kind::Download);
  // The console's error is kept unchanged inside the bundle error.
  EXPECT_EQ(*got.error().console_error(), report::ConsoleError::too_large(installer.max_file_bytes));
  EXPECT_EQ(console.asked.size(), 1u);
  EXPECT_FALSE(fs::exists(d / ".staging-2.0"));

  // From now on every fetch fails with this error, which the message wraps in a "download failed:
  // " prefix.
  console.fail = report::ConsoleError::unauthorized();
  got = install(d, assignment_for("2.0", console.files), console);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "download failed: the console does not accept this device (unknown, revoked or wrong key)");
}

TEST(Install, HexLower) {
  EXPECT_EQ(hex_lower(""), "");
  // Each byte becomes two lowercase digits: 0x00 becomes "00", 0x0f "0f", 0xab "ab" and 0xff "ff".
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  // 32 bytes give 64 characters, the length of a SHA-256 hex digest.
  EXPECT_EQ(hex_lower(std::string(32, '\x5a')).size(), 64u);
}

}  // namespace
