/*
 * Tests secure_data_dir by building a data folder from a table of entries with chosen modes,
 * owners and kinds, then running the check. Each result is compared against either the expected
 * refusal message or the expected warnings, policy_set_aside flag and modes afterwards. Cases that
 * give entries to another user, or act as one, need root and are skipped without it. The
 * root-policy test forks a child that switches to the other user's ids, so the parent keeps root
 * and reads each outcome from the child's exit status.
 */
#include "paths/secure_data_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace paths {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

constexpr uid_t OTHER_USER = 65534;  // nobody

enum class Owner { Us, Other };
enum class Kind { File, Dir, Link };

// One entry to create under the data folder; its mode and owner are applied after it is made.
struct Entry {
  Entry(const char* path, mode_t mode, Owner owner = Owner::Us, Kind kind = Kind::File)
      : path(path), mode(mode), owner(owner), kind(kind) {}
  const char* path;  // relative to the data folder
  mode_t mode;
  Owner owner;
  Kind kind;
};

// lstat reports the entry itself rather than a link's target, and only the permission bits are
// compared.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A link gets no chmod because chmod would follow it to its target; lchown changes the entry
// itself and needs root to give it to another user.
void set_mode_and_owner(const fs::path& path, Kind kind, mode_t mode, Owner owner) {
  if (kind != Kind::Link) {
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  if (owner == Owner::Other) {
    EXPECT_EQ(::lchown(path.c_str(), OTHER_USER, OTHER_USER), 0) << path;
  }
}

// Makes an entry; a link points at a real folder of ours beside the data folder.
void make(const fs::path& root, const fs::path& path, Kind kind) {
  if (kind == Kind::Dir) {
    fs::create_directory(path);
  } else if (kind == Kind::Link) {
    // Each link points at its own real folder of ours, named after the link, so only its being a
    // link can cause a refusal.
    const fs::path target = root / ("target-" + path.filename().string());
    fs::create_directory(target);
    fs::create_symlink(target, path);
  } else {
    std::ofstream(path) << "{}";
  }
}

// Rebuilds the message check_file gives for a distrusted file other than policy.json, so a case
// states only the reason.
std::string refused_file(const fs::path& file, const std::string& why) {
  return file.string() + " " + why +
         "; the agent does not trust it: check it, then move it away or make it yours and private";
}

using Modes = std::vector<std::pair<const char*, mode_t>>;

// A table row: the data folder's own entry, the entries inside it, and either the expected refusal
// or the expected warnings, modes and set-aside flag.
struct Case {
  Case(const char* what, Entry folder, std::vector<Entry> entries, std::string refusal,
       std::vector<std::string> warnings = {}, Modes modes_after = {}, bool policy_set_aside = false)
      : what(what), folder(folder), entries(std::move(entries)), refusal(std::move(refusal)),
        warnings(std::move(warnings)), modes_after(std::move(modes_after)), policy_set_aside(policy_set_aside) {}
  const char* what;
  Entry folder;  // its path is ignored
  std::vector<Entry> entries;
  // "{d}" stands for the data folder.
  std::string refusal;  // empty: accepted
  std::vector<std::string> warnings;
  Modes modes_after;  // "" is the data folder
  bool policy_set_aside;
};

// Builds the layout in a fresh temporary folder, runs the check once and compares; SCOPED_TRACE
// labels every failure with the case's description.
void run(const Case& c) {
  SCOPED_TRACE(c.what);
  TempDir tmp;
  const fs::path data = tmp / "data";
  // The data folder is a real folder, or for the link case a link to one beside it.
  make(tmp.path(), data, c.folder.kind == Kind::Link ? Kind::Link : Kind::Dir);
  for (const Entry& e : c.entries) {
    make(tmp.path(), data / e.path, e.kind);
    set_mode_and_owner(data / e.path, e.kind, e.mode, e.owner);
  }
  // The folder's own mode and owner last, so that making the entries needs no rights on it.
  set_mode_and_owner(data, c.folder.kind, c.folder.mode, c.folder.owner);

  // Replaces every "{d}" with the data folder's path, which is known only at run time.
  const auto with_dir = [&](std::string text) {
    for (size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, data.string());
    return text;
  };
  auto secured = secure_data_dir(data);
  if (!c.refusal.empty()) {
    ASSERT_FALSE(secured.ok());
    EXPECT_TRUE(secured.error().is(core::ErrorKind::Permission));
    EXPECT_EQ(secured.error().message(), with_dir(c.refusal));
  } else {
    ASSERT_TRUE(secured.ok()) << secured.error().message();
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back(with_dir(w));
    EXPECT_EQ(secured->warnings, want);
    EXPECT_EQ(secured->policy_set_aside, c.policy_set_aside);
    // symlink_status makes a link left as policy.json.untrusted count as present too.
    EXPECT_EQ(fs::exists(fs::symlink_status(data / "policy.json.untrusted")), c.policy_set_aside);
    if (c.policy_set_aside) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(data / "policy.json")));
    }
  }
  // Modes are checked after either outcome, so a refusal case shows the changes made before it: a
  // 0770 folder is already 0700 while the refused store keeps 0660.
  for (const auto& [path, mode] : c.modes_after) EXPECT_EQ(mode_of(data / path), mode) << path;
}

// A 0775 folder becomes 0700, and its 0666 policy.json, writable by others while the folder was
// open, is set aside rather than refused. A policy.json link is accepted without warnings and left
// for the policy reader. A 0644 CA key becomes 0600, while the CA certificate keeps 0644. A 0664
// certificate in a private folder becomes 0644, but in a 0770 folder it is refused. The warnings
// come in check order: data folder, its files, TLS folder, TLS files.
TEST(SecureDataDir, OwnFoldersAndSecretsAreTightenedWhatOthersCouldHaveWrittenIsRefused) {
  const Case cases[] = {
      {"our policy.json writable by others in a folder open to them",
       {"", 0775},
       {{"policy.json", 0666}},
       "",
       {"the data folder {d} was open to other users (mode 0775); made private (0700)",
        "{d}/policy.json could have been written by another user (mode 0666 in a folder open to others) and is not "
        "trusted; set aside as policy.json.untrusted; the default policy applies"},
       {{"", 0700}},
       true},
      {"our policy.json as a link is left to the policy reader",
       {"", 0700},
       {{"policy.json", 0, Owner::Us, Kind::Link}},
       ""},
      {"a link in place of the folder",
       {"", 0, Owner::Us, Kind::Link},
       {},
       "the data folder {d} is a symbolic link; the agent uses only a real folder of its own"},
      {"0644 CA key",
       {"", 0700},
       {{"tls", 0700, Owner::Us, Kind::Dir}, {"tls/orvik-local-ca.key", 0644}, {"tls/orvik-local-ca.pem", 0644}},
       "",
       {"{d}/tls/orvik-local-ca.key was open to other users (mode 0644); made private (0600)"},
       {{"tls/orvik-local-ca.key", 0600}, {"tls/orvik-local-ca.pem", 0644}}},
      {"open TLS folder, readable host token and server key",
       {"", 0700},
       {{"native-host.token", 0644}, {"tls", 0755, Owner::Us, Kind::Dir}, {"tls/orvik-agent.key", 0640}},
       "",
       {"{d}/native-host.token was open to other users (mode 0644); made private (0600)",
        "the TLS folder {d}/tls was open to other users (mode 0755); made private (0700)",
        "{d}/tls/orvik-agent.key was open to other users (mode 0640); made private (0600)"},
       {{"native-host.token", 0600}, {"tls", 0700}, {"tls/orvik-agent.key", 0600}}},
      {"group-writable certificate in a private TLS folder",
       {"", 0700},
       {{"tls", 0700, Owner::Us, Kind::Dir}, {"tls/orvik-agent.pem", 0664}},
       "",
       {"{d}/tls/orvik-agent.pem was writable by other users (mode 0664); made read-only for them (0644)"},
       {{"tls/orvik-agent.pem", 0644}}},
      {"group-writable certificate in an open TLS folder",
       {"", 0700},
       {{"tls", 0770, Owner::Us, Kind::Dir}, {"tls/orvik-agent.pem", 0664}},
       refused_file("{d}/tls/orvik-agent.pem",
                    "could have been written by another user (mode 0664 in a folder open to others)"),
       {},
       {{"tls", 0700}, {"tls/orvik-agent.pem", 0664}}},
      {"a link in place of the TLS folder",
       {"", 0700},
       {{"tls", 0, Owner::Us, Kind::Link}},
       "the TLS folder {d}/tls is a symbolic link; the agent uses only a real folder of its own"},
      {"group-writable store of ours in a private folder",
       {"", 0700},
       {{"orvik.db", 0660}},
       "",
       {"{d}/orvik.db was open to other users (mode 0660); made private (0600)"},
       {{"orvik.db", 0600}}},
      {"group-writable store of ours in a folder open to the group",
       {"", 0770},
       {{"orvik.db", 0660}},
       refused_file("{d}/orvik.db", "could have been written by another user (mode 0660 in a folder open to others)"),
       {},
       {{"", 0700}, {"orvik.db", 0660}}},
      {"a link in place of the store",
       {"", 0700},
       {{"orvik.db", 0, Owner::Us, Kind::Link}},
       refused_file("{d}/orvik.db", "is not a regular file")},
      {"a private folder of ours is left as it is",
       {"", 0700},
       {{"policy.json", 0644},
        {"orvik.db", 0600},
        {"native-host.token", 0600},
        {"tls", 0700, Owner::Us, Kind::Dir},
        {"tls/orvik-local-ca.pem", 0644},
        {"tls/orvik-local-ca.key", 0600}},
       "",
       {},
       {{"", 0700}, {"policy.json", 0644}, {"tls/orvik-local-ca.pem", 0644}}},
  };
  for (const Case& c : cases) run(c);
}

TEST(SecureDataDir, AnotherUsersFolderOrFilesAreNotTrusted) {
  // Skipped rather than failed without root, since only root can give an entry to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // Another user's policy.json is set aside and the defaults apply; another user's folder, store
  // or write-ahead log ends the check.
  const Case cases[] = {
      {"own 0777 folder with another user's policy.json",
       {"", 0777},
       {{"policy.json", 0644, Owner::Other}},
       "",
       {"the data folder {d} was open to other users (mode 0777); made private (0700)",
        "{d}/policy.json belongs to another user (uid 65534) and is not trusted; set aside as policy.json.untrusted; "
        "the default policy applies"},
       {{"", 0700}},
       true},
      {"another user's folder",
       {"", 0700, Owner::Other},
       {},
       "the data folder {d} belongs to another user (uid 65534); the agent keeps its data only in a folder of its own "
       "user"},
      {"another user's store",
       {"", 0700},
       {{"orvik.db", 0600, Owner::Other}},
       refused_file("{d}/orvik.db", "belongs to another user (uid 65534)")},
      {"another user's write-ahead log beside our store",
       {"", 0700},
       {{"orvik.db", 0600}, {"orvik.db-wal", 0600, Owner::Other}},
       refused_file("{d}/orvik.db-wal", "belongs to another user (uid 65534)")},
  };
  for (const Case& c : cases) run(c);
}

// Run as another user, a policy.json of root's is an administrator's; but not
// when others could have moved it in, or the agent could not make it read-only.
TEST(SecureDataDir, RootsPolicyIsTrustedOnlyWhereNobodyElseCouldHavePutIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const struct {
    mode_t folder_mode, policy_mode;
    bool trusted;
  } cases[] = {{0700, 0644, true}, {0770, 0644, false}, {0700, 0664, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "folder " << std::oct << c.folder_mode << ", policy " << c.policy_mode);
    TempDir tmp;
    // The temporary folder is opened to 0755 so the other user can pass through it to the data
    // folder.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path data = tmp / "data";
    make(tmp.path(), data, Kind::Dir);
    make(tmp.path(), data / "policy.json", Kind::File);
    set_mode_and_owner(data / "policy.json", Kind::File, c.policy_mode, Owner::Us);
    // The data folder goes to the other user after the policy is made, so the policy stays root's
    // while the folder becomes the child's own.
    set_mode_and_owner(data, Kind::Dir, c.folder_mode, Owner::Other);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is switched first because, once the effective uid is no longer root, setegid
      // would be refused; exit code 2 marks a failed switch.
      if (::setegid(OTHER_USER) != 0 || ::seteuid(OTHER_USER) != 0) ::_exit(2);
      // The child reports by exit code: 0 when the policy is kept, 1 when it is set aside, 3 when
      // the check refuses; the parent expects 0 or 1.
      auto secured = secure_data_dir(data);
      ::_exit(!secured.ok() ? 3 : secured->policy_set_aside ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.trusted ? 0 : 1);
    // A trusted policy stays in place, while one set aside has been renamed away.
    EXPECT_EQ(fs::exists(data / "policy.json"), c.trusted);
  }
}

}  // namespace
}  // namespace paths
