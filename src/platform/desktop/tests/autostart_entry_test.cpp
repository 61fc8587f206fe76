/*
 * Tests the helpers behind the autostart desktop entry: where the file goes, how an Exec argument
 * is quoted, and how switching on or off edits an entry that may already exist. Each test works in
 * its own temporary folder, with read and write as plain file helpers. The tests expect
 * set_autostart to change only the enabled switch of an entry it can parse, to keep a foreign Exec
 * and any other keys and comments, to write nothing when switching off with no file, and to leave
 * an unparseable entry or a non-regular file untouched.
 */
#include "platform/desktop/autostart_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/tests/temp_dir.h"

namespace platform {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are made first so that a test can place an entry under an autostart folder that
// does not exist yet.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The command line the agent writes for itself: both paths quoted, the subcommand and flag bare;
// the quoting test pins its exact text.
const std::string OURS = quote_exec_arg("/usr/lib/halvesta/halvesta-agent") + " serve --shipped-bundle " +
                         quote_exec_arg("/usr/lib/halvesta/bundle");

TEST(AutostartEntry, FileLivesUnderTheConfigHome) {
  testing::TempDir dir;
  // An absolute XDG_CONFIG_HOME is used as it is.
  auto file = autostart_file(testing::fake_user({{"XDG_CONFIG_HOME", dir.path().string()}}));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dir.path() / "autostart" / "halvesta-agent.desktop");
  // A relative XDG_CONFIG_HOME is ignored and the file falls back to HOME/.config, here
  // /home/u/.config/autostart.
  auto from_home = autostart_file(testing::fake_user({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}}));
  ASSERT_TRUE(from_home);
  EXPECT_EQ(*from_home, std::filesystem::path("/home/u/.config/autostart/halvesta-agent.desktop"));
}

TEST(AutostartEntry, ExecQuotingFollowsTheDesktopEntryRules) {
  EXPECT_EQ(OURS, R"("/usr/lib/halvesta/halvesta-agent" serve --shipped-bundle "/usr/lib/halvesta/bundle")");
  // The whole argument is put in double quotes, so spaces need nothing; the quote, backquote,
  // dollar and backslash each get a backslash, and % is doubled to %%.
  EXPECT_EQ(quote_exec_arg(R"(/opt/a "b" `c` $d \e 100%)"), R"("/opt/a \"b\" \`c\` \$d \\e 100%%")");
}

TEST(AutostartEntry, OnOffOnKeepsTheCommandAndFlipsOnlyTheSwitch) {
  testing::TempDir dir;
  const auto file = dir / "autostart/halvesta-agent.desktop";
  EXPECT_FALSE(autostart_enabled(file));

  // Off without an entry writes nothing.
  ASSERT_TRUE(set_autostart(file, OURS, false));
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(set_autostart(file, OURS, true));
  EXPECT_TRUE(autostart_enabled(file));
  const std::string on = read(file);
  EXPECT_NE(on.find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(on.find("Type=Application"), std::string::npos);
  EXPECT_NE(on.find("Exec=" + OURS + "\n"), std::string::npos) << on;
  EXPECT_NE(on.find("X-GNOME-Autostart-enabled=true"), std::string::npos);

  // Switching off while passing a different command must not touch the stored Exec; only the
  // enabled key flips to false.
  ASSERT_TRUE(set_autostart(file, "\"/elsewhere/agent\" serve", false));
  EXPECT_FALSE(autostart_enabled(file));
  const std::string off = read(file);
  EXPECT_NE(off.find("Exec=" + OURS + "\n"), std::string::npos) << off;
  EXPECT_NE(off.find("X-GNOME-Autostart-enabled=false"), std::string::npos);

  ASSERT_TRUE(set_autostart(file, OURS, true));
  EXPECT_TRUE(autostart_enabled(file));
  // No file with a .tmp suffix may be left beside the entry.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST(AutostartEntry, AForeignExecAndTheUsersOwnKeysStay) {
  testing::TempDir dir;
  const auto file = dir / "autostart/halvesta-agent.desktop";
  // An entry written by someone else, with a comment, its own Exec and an extra key; switching on
  // must keep all of them and only flip the switch.
  write(file,
        "# written by the administrator\n[Desktop Entry]\nType=Application\nName=Mail guard\n"
        "Exec=/opt/site/start-halvesta --quiet\nX-GNOME-Autostart-enabled=false\nX-Site-Key=kept\n");
  EXPECT_FALSE(autostart_enabled(file));
  ASSERT_TRUE(set_autostart(file, OURS, true));
  EXPECT_TRUE(autostart_enabled(file));
  const std::string text = read(file);
  EXPECT_NE(text.find("Exec=/opt/site/start-halvesta --quiet\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# written by the administrator"), std::string::npos);
  EXPECT_NE(text.find("X-Site-Key=kept"), std::string::npos);
  EXPECT_NE(text.find("Name=Mail guard"), std::string::npos);
}

// A file the key-file reader refuses may still be someone's working entry:
// switching either way leaves it byte for byte and says why.
TEST(AutostartEntry, AnEntryThatCannotBeReadIsLeftAlone) {
  testing::TempDir dir;
  const auto file = dir / "autostart/halvesta-agent.desktop";
  const std::string foreign = "[Desktop Entry]\nExec=/opt/site/start-halvesta --quiet\na line without a key\n";
  write(file, foreign);
  // Both directions must fail, with a message that begins with the path and ends by saying the
  // file was left, and the bytes must stay the same.
  for (bool on : {true, false}) {
    auto r = set_autostart(file, OURS, on);
    ASSERT_FALSE(r) << on;
    EXPECT_EQ(r.error().message().rfind(file.string() + " is not a desktop entry that can be read (", 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find("); it was left as it is"), std::string::npos);
    EXPECT_EQ(read(file), foreign);
  }
  // Nor is a FIFO in its place waited on or replaced.
  std::filesystem::remove(file);
  // Reading a FIFO could block; the expected result is an immediate "not a regular file" error,
  // and the status reads as off.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = set_autostart(file, OURS, true);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "read " + file.string() + ": not a regular file");
  EXPECT_FALSE(autostart_enabled(file));
}

// On only with a [Desktop Entry] group and a non-blank Exec; a missing enabled key counts as on,
// while enabled=false or Hidden=true turns it off.
TEST(AutostartEntry, StatusTable) {
  struct Case {
    const char* body;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=   \n", false},
      {"[Desktop Entry]\nName=no command\n", false},
      {"not a key file at all\n", false},
      {"[Other Group]\nExec=x\n", false},
  };
  testing::TempDir dir;
  const auto file = dir / "halvesta-agent.desktop";
  for (const auto& c : cases) {
    write(file, c.body);
    EXPECT_EQ(autostart_enabled(file), c.on) << c.body;
  }
}

// Switching on fills a blank Exec with our command and clears Hidden, since either alone would
// keep the status off.
TEST(AutostartEntry, SwitchingOnMendsABlankExecAndAHiddenEntry) {
  testing::TempDir dir;
  const auto file = dir / "halvesta-agent.desktop";
  write(file, "[Desktop Entry]\nType=Application\nExec=\nHidden=true\n");
  ASSERT_TRUE(set_autostart(file, OURS, true));
  EXPECT_TRUE(autostart_enabled(file));
  EXPECT_NE(read(file).find("Exec=" + OURS), std::string::npos);
}

// A regular file stands where a parent folder is needed, so the folders cannot be made and
// set_autostart must report failure.
TEST(AutostartEntry, AFolderThatCannotBeMadeIsAnError) {
  testing::TempDir dir;
  write(dir / "blocker", "a file where the folder should be");
  EXPECT_FALSE(set_autostart(dir / "blocker/autostart/halvesta-agent.desktop", OURS, true));
}

}  // namespace
}  // namespace platform
