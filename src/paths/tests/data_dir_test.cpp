/*
 * Tests how the data folder is chosen and how the old folder is moved to the new one. Each case
 * builds a layout under a temporary data home and passes environment values through fake_user. It
 * then checks the chosen path, the migration outcome's kind and message, and which folders are
 * left. data_dir itself is checked never to move anything, while data_dir_migrating and
 * migrate_old_dir do the renaming.
 */
#include "paths/data_dir.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace paths {
namespace {

using platform::testing::fake_user;
using platform::testing::TempDir;
using Kind = MigrationOutcome::Kind;

// Writes one byte so the file exists and counts as an entry of its folder; the temporary stream
// closes at the end of the statement.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

// Override variables come first, and even an empty one is returned as it is; without them the old
// folder stays in use until the new one exists and has entries.
TEST(DataDir, LookupOrder) {
  enum Layout { None, OldOnly, EmptyNewAndOld, BothFull, NewOnly };
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;  // XDG_DATA_HOME is added
    Layout layout;
    const char* expected;  // relative to the data home, or absolute
  };
  const Case cases[] = {
      {"HALVESTA_DATA_DIR wins", {{"HALVESTA_DATA_DIR", "/h"}, {"ORVIK_DATA_DIR", "/o"}}, BothFull, "/h"},
      {"empty HALVESTA_DATA_DIR still wins", {{"HALVESTA_DATA_DIR", ""}, {"ORVIK_DATA_DIR", "/o"}}, OldOnly, ""},
      {"ORVIK_DATA_DIR next", {{"ORVIK_DATA_DIR", "/o"}}, OldOnly, "/o"},
      {"empty ORVIK_DATA_DIR", {{"ORVIK_DATA_DIR", ""}}, OldOnly, ""},
      {"no folders: the new one", {}, None, "Halvesta"},
      {"old one while the new one is missing", {}, OldOnly, "Orvik"},
      {"old one while the new one is empty", {}, EmptyNewAndOld, "Orvik"},
      {"new one once it has entries", {}, BothFull, "Halvesta"},
      {"new one alone", {}, NewOnly, "Halvesta"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto env = c.env;
    env["XDG_DATA_HOME"] = home.path().string();
    // Every layout but None and NewOnly has the old folder; only EmptyNewAndOld leaves the new
    // folder without entries, which is why the old one is still chosen there.
    if (c.layout != None && c.layout != NewOnly) std::filesystem::create_directory(home / "Orvik");
    if (c.layout == EmptyNewAndOld || c.layout == BothFull || c.layout == NewOnly)
      std::filesystem::create_directory(home / "Halvesta");
    if (c.layout == BothFull || c.layout == NewOnly) touch(home / "Halvesta" / "orvik.db");
    if (c.layout == BothFull) touch(home / "Orvik" / "orvik.db");

    std::string exp = c.expected;
    // An empty or absolute expectation is compared as it is; a relative one is a folder name
    // joined onto the temporary data home.
    std::filesystem::path expected = (exp.empty() || exp[0] == '/') ? std::filesystem::path(exp) : home / exp;
    auto dir = data_dir(fake_user(env));
    ASSERT_TRUE(dir.ok()) << c.what;
    EXPECT_EQ(*dir, expected) << c.what;
    // The plain lookup never moves anything.
    EXPECT_EQ(std::filesystem::exists(home / "Orvik"), c.layout != None && c.layout != NewOnly) << c.what;
  }
}

TEST(DataDir, NoHomeIsAnError) {
  // A user built with std::nullopt where the home would go has no home, so neither lookup can
  // derive the default folders.
  auto user = fake_user({}, std::nullopt);
  auto dir = data_dir(user);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "no per-user data directory on this system");
  EXPECT_FALSE(data_dir_migrating(user).ok());
  // An override needs no home.
  EXPECT_EQ(*data_dir(fake_user({{"HALVESTA_DATA_DIR", "/x"}})), "/x");
}

TEST(DataDir, DefaultDirsUnderTheDataHome) {
  // With only HOME set, the data home is HOME/.local/share, and both default folders sit directly
  // under it.
  auto dirs = default_dirs(fake_user({{"HOME", "/home/u"}}));
  ASSERT_TRUE(dirs.ok());
  EXPECT_EQ(dirs->new_dir, "/home/u/.local/share/Halvesta");
  EXPECT_EQ(dirs->old_dir, "/home/u/.local/share/Orvik");
}

TEST(DataDir, MigratingLookupMovesTheOldFolderOnce) {
  TempDir home;
  auto user = fake_user({{"XDG_DATA_HOME", home.path().string()}});
  std::filesystem::create_directory(home / "Orvik");
  touch(home / "Orvik" / "orvik.db");

  // The first migrating lookup renames the old folder onto the missing new one: the store is then
  // found under the new path and the old path is gone.
  auto first = data_dir_migrating(user);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->first, home / "Halvesta");
  EXPECT_EQ(first->second.kind, Kind::Moved);
  EXPECT_TRUE(std::filesystem::exists(home / "Halvesta" / "orvik.db"));
  EXPECT_FALSE(std::filesystem::exists(home / "Orvik"));

  // The second call finds no old folder left and reports NothingToMove, so the move happens only
  // once.
  auto second = data_dir_migrating(user);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->first, home / "Halvesta");
  EXPECT_EQ(second->second.kind, Kind::NothingToMove);

  // An override is used as it is and nothing moves.
  std::filesystem::create_directory(home / "Orvik");
  // With an override, the override path comes back with a default-constructed outcome, and the
  // recreated old folder is left alone.
  auto overridden = data_dir_migrating(fake_user({{"XDG_DATA_HOME", home.path().string()}, {"ORVIK_DATA_DIR", "/o"}}));
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden->first, "/o");
  EXPECT_EQ(overridden->second, MigrationOutcome{});
  EXPECT_TRUE(std::filesystem::exists(home / "Orvik"));
}

TEST(DataDir, MigrationOutcomes) {
  // The old folder is moved only when the new one is missing or empty; a new folder with entries
  // gives NewInUse, and a failing rename or removal gives Failed, with the old folder kept in
  // every case but the moves.
  enum Layout { OldMissing, OldIsFile, NewMissing, NewEmpty, BothFull, NewParentMissing, NewCannotBeRemoved };
  struct Case {
    Layout layout;
    Kind kind;
    bool old_kept;
  };
  const Case cases[] = {
      {OldMissing, Kind::NothingToMove, false},  {OldIsFile, Kind::NothingToMove, true},
      {NewMissing, Kind::Moved, false},          {NewEmpty, Kind::Moved, false},
      {BothFull, Kind::NewInUse, true},          {NewParentMissing, Kind::Failed, true},
      {NewCannotBeRemoved, Kind::Failed, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::filesystem::path old_dir = tmp / "Orvik";
    std::filesystem::path new_dir = tmp / "Halvesta";
    if (c.layout == OldIsFile) {
      touch(old_dir);
    } else if (c.layout != OldMissing) {
      std::filesystem::create_directory(old_dir);
      touch(old_dir / "orvik.db");
    }
    if (c.layout == NewEmpty || c.layout == BothFull) std::filesystem::create_directory(new_dir);
    if (c.layout == BothFull) touch(new_dir / "policy.json");
    // A new folder below a missing parent makes the rename fail with ENOENT, which the message
    // reports as text and number.
    if (c.layout == NewParentMissing) new_dir = tmp / "missing" / "Halvesta";
    if (c.layout == NewCannotBeRemoved) {
      // An empty folder named through "." exists but cannot be removed by that name.
      std::filesystem::create_directory(new_dir);
      // Removing a path that ends in "." fails with EINVAL, so the outcome is Failed and the old
      // folder stays.
      new_dir /= ".";
    }

    // migrate_old_dir is called directly with explicit paths, so no environment or home is
    // involved.
    MigrationOutcome out = migrate_old_dir(new_dir, old_dir);
    EXPECT_EQ(out.kind, c.kind) << c.layout;
    EXPECT_EQ(std::filesystem::exists(old_dir), c.old_kept) << c.layout;
    if (c.kind == Kind::Moved) { EXPECT_TRUE(std::filesystem::exists(new_dir / "orvik.db")) << c.layout; }
    if (c.layout == NewParentMissing) {
      EXPECT_EQ(out.message, "move " + old_dir.string() + " to " + new_dir.string() +
                                 ": No such file or directory (2)");
    }
    if (c.layout == NewCannotBeRemoved) {
      EXPECT_EQ(out.message, "remove empty " + new_dir.string() + ": Invalid argument (22)");
    }
  }
}

// When the move fails, the lookup falls back to the old folder, so the existing data is still used
// and the outcome carries the rename error.
TEST(DataDir, FailedMoveKeepsTheOldFolderInUse) {
  TempDir home;
  // A new "folder" that is a file: it has no entries, cannot be removed as an
  // empty folder, and the rename onto it fails.
  touch(home / "Halvesta");
  std::filesystem::create_directory(home / "Orvik");
  touch(home / "Orvik" / "orvik.db");
  auto r = data_dir_migrating(fake_user({{"XDG_DATA_HOME", home.path().string()}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->second.kind, Kind::Failed);
  EXPECT_EQ(r->second.message, "move " + (home / "Orvik").string() + " to " + (home / "Halvesta").string() +
                                   ": Not a directory (20)");
  EXPECT_EQ(r->first, home / "Orvik");
}

// Hidden entries count; a missing path and a plain file both answer false because neither can be
// listed.
TEST(DataDir, DirHasEntries) {
  TempDir tmp;
  EXPECT_FALSE(dir_has_entries(tmp / "missing"));
  EXPECT_FALSE(dir_has_entries(tmp.path()));
  touch(tmp / ".hidden");
  EXPECT_TRUE(dir_has_entries(tmp.path()));
  EXPECT_FALSE(dir_has_entries(tmp / ".hidden"));  // a file cannot be listed
}

}  // namespace
}  // namespace paths
