// Against a real keyring: run under scripts/with-keyring, which provides a
// private session bus with an unlocked gnome-keyring "login" collection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/desktop/keyring.h"
#include "store/key_credential.h"

namespace store {
namespace {

// The same two entries the resolution uses, addressed directly here for setup and checks.
const platform::CredentialId CURRENT{"halvesta-agent", "store-key"};
const platform::CredentialId EARLIER{"orvik-agent", "store-key"};

std::string all_bytes(size_t n, unsigned char first) {
  std::string s(n, '\0');
  // Byte i is first + 37*i cut to 8 bits. Since 37 is odd, all 32 bytes differ and high values
  // occur, e.g. all_bytes(32, 200) starts 200, 237, 18.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i * 37);
  return s;
}

// Runs a shell command with `input` on its standard input; its exit status.
int run_with_input(const std::string& command, const std::string& input) {
  // The pipe is opened for writing, so `input` reaches the command's standard input as given, with
  // no newline added.
  FILE* p = ::popen(command.c_str(), "w");
  if (!p) return -1;
  std::fwrite(input.data(), 1, input.size(), p);
  int status = ::pclose(p);
  // A command that did not exit normally yields -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus the keyring cannot be reached. Each test then starts with both entries
    // removed, which succeeds even when they are absent.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run this under scripts/with-keyring";
    ASSERT_TRUE(keyring_->remove(CURRENT));
    ASSERT_TRUE(keyring_->remove(EARLIER));
  }
  std::unique_ptr<platform::CredentialStore> keyring_ = platform::open_keyring();
};

TEST_F(Keyring, BinarySecretsRoundTrip) {
  auto missing = keyring_->get(CURRENT);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);

  std::string secret = all_bytes(32, 0);
  // A NUL and a 0xff byte check that secrets are stored as binary, not cut or changed as text.
  secret[1] = '\0';
  secret[2] = '\xff';
  ASSERT_TRUE(keyring_->set(CURRENT, "store-key.halvesta-agent", secret));
  EXPECT_EQ(**keyring_->get(CURRENT), secret);
  // Storing again replaces the secret rather than adding a second entry.
  std::string other = all_bytes(32, 9);
  ASSERT_TRUE(keyring_->set(CURRENT, "store-key.halvesta-agent", other));
  EXPECT_EQ(**keyring_->get(CURRENT), other);
  EXPECT_FALSE(*keyring_->get(EARLIER));

  ASSERT_TRUE(keyring_->remove(CURRENT));
  EXPECT_FALSE(*keyring_->get(CURRENT));
  // Removing an entry that is already gone still succeeds.
  EXPECT_TRUE(keyring_->remove(CURRENT));
}

TEST_F(Keyring, KeyIsMovedFromTheEntryAnotherToolWrote) {
  std::string old_key = all_bytes(32, 200);
  // secret-tool writes the earlier entry under the service and user attributes, as another program
  // would, with the raw 32 bytes on stdin.
  ASSERT_EQ(run_with_input("secret-tool store --label=old service orvik-agent user store-key", old_key), 0);
  std::vector<std::string> warnings;
  auto key = key_from_credential_store(*keyring_, [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->view(), old_key);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(**keyring_->get(CURRENT), old_key);
  // secret-tool lookup exits with 1 when nothing matches, so this confirms the delete through an
  // outside client.
  EXPECT_EQ(run("secret-tool lookup service orvik-agent user store-key >/dev/null"), 1) << "earlier entry deleted";
  EXPECT_EQ(run("secret-tool lookup service halvesta-agent user store-key >/dev/null"), 0);

  auto again = key_from_credential_store(*keyring_, [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *key);
}

// Last: it leaves the collection locked.
TEST_F(Keyring, ZLockedKeyringIsAnErrorNotAMissingKey) {
  // Creates the current entry first, so after locking one entry exists and one does not.
  auto first = key_from_credential_store(*keyring_, [](const std::string&) {});
  ASSERT_TRUE(first) << first.error().message();
  // Locks the login collection through the Secret Service D-Bus API; the collection stays locked
  // afterwards.
  ASSERT_EQ(run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                ">/dev/null"),
            0);
  auto locked = keyring_->get(CURRENT);
  ASSERT_FALSE(locked) << "a locked entry read as " << (*locked ? "a value" : "missing");
  EXPECT_TRUE(locked.error().is(core::ErrorKind::Unavailable));
  EXPECT_EQ(locked.error().message(), "the keyring is locked");
  // Even an entry that does not exist must not read as missing while the collection is locked.
  auto missing_but_locked = keyring_->get(EARLIER);
  EXPECT_FALSE(missing_but_locked);

  auto key = key_from_credential_store(*keyring_, [](const std::string&) {});
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "credential store unavailable: the keyring is locked");
  // Writes fail too while locked.
  EXPECT_FALSE(keyring_->set(CURRENT, "x", all_bytes(32, 1)));
}

}  // namespace
}  // namespace store
