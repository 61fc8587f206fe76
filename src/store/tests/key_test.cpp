/*
 * Tests how the store key is found. A hex value in an environment variable is parsed strictly,
 * removed after one read, and overrides the OS credential store. Otherwise
 * key_from_credential_store reads the current entry, moves a key over from the earlier entry, or
 * creates and saves a new one. FakeCredentialStore counts writes and can be locked or made to fail
 * single gets, sets, removes or read-backs. Each test arranges a keyring state, then checks the
 * returned key, the entries left behind, the write count and the warnings passed to the callback.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testing/credentials_fake.h"
#include "store/key.h"
#include "store/key_credential.h"
#include "store_fixture.h"

namespace store {
namespace {

using platform::CredentialId;
using platform::FakeCredentialStore;
using testing::test_key;

// Mixed case on purpose: parsing accepts upper-case digits, and the decoded bytes print back in
// lower case.
const std::string KEY_HEX = "000102030405060708090a0B0c0D0e0F101112131415161718191a1b1c1d1e1f";

// The raw 32 bytes of test_key(fill), used to seed fake entries and to compare against them.
std::string key_bytes(uint8_t fill) { return std::string(test_key(fill).view()); }

TEST(StoreKeyHex, Table) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  // As the cases show, a bad character is reported first with its position, then an odd digit
  // count, then a decoded length other than 32. So 63 valid digits give the odd-count error while
  // 62 or 66 give the length error. Nothing is trimmed, so a trailing newline fails at position
  // 64.
  std::vector<Case> cases = {
      {KEY_HEX, ""},
      {KEY_HEX.substr(0, 63), "HALVESTA_STORE_KEY_HEX must be hex: odd number of digits"},
      {KEY_HEX.substr(0, 62), "HALVESTA_STORE_KEY_HEX must be 32 bytes"},
      {"", "HALVESTA_STORE_KEY_HEX must be 32 bytes"},
      {" ", "HALVESTA_STORE_KEY_HEX must be hex: invalid hex digit at position 0"},
      {"  ", "HALVESTA_STORE_KEY_HEX must be hex: invalid hex digit at position 0"},
      {KEY_HEX + "\n", "HALVESTA_STORE_KEY_HEX must be hex: invalid hex digit at position 64"},
      {" " + KEY_HEX.substr(1), "HALVESTA_STORE_KEY_HEX must be hex: invalid hex digit at position 0"},
      {"+1" + KEY_HEX.substr(2), "HALVESTA_STORE_KEY_HEX must be hex: invalid hex digit at position 0"},
      {KEY_HEX + "00", "HALVESTA_STORE_KEY_HEX must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto k = parse_store_key_hex(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(k) << c.value << ": " << k.error().message();
      EXPECT_EQ(core::hex_lower(k->view()), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    } else {
      ASSERT_FALSE(k) << "accepted " << c.value;
      EXPECT_EQ(k.error().message(), c.error) << c.value;
      // Every refusal carries InvalidInput, whatever its message.
      EXPECT_TRUE(k.error().is(core::ErrorKind::InvalidInput));
    }
  }
}

TEST(StoreKeyEnvironment, ReadOnceAndRemoved) {
  ::setenv(KEY_ENV, KEY_HEX.c_str(), 1);
  // The result holds an optional key: an error for a bad value, and success without a key when the
  // variable is unset.
  auto k = take_key_from_environment();
  ASSERT_TRUE(k && *k);
  // Byte 15 comes from the pair "0F" in KEY_HEX, so this checks decoding at the right offset.
  EXPECT_EQ((*k)->view()[15], '\x0f');
  // Reading removes the variable, so a second call finds nothing and succeeds without a key.
  EXPECT_EQ(std::getenv(KEY_ENV), nullptr);
  auto again = take_key_from_environment();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(StoreKeyEnvironment, BadValueIsRemovedToo) {
  ::setenv(KEY_ENV, "abc", 1);
  auto k = take_key_from_environment();
  ASSERT_FALSE(k);
  // The message must not contain the rejected value, and the variable is cleared even though
  // parsing failed.
  EXPECT_EQ(k.error().message().find("abc"), std::string::npos);
  EXPECT_EQ(std::getenv(KEY_ENV), nullptr);
}

TEST(StoreKeyEnvironment, InvalidUtf8FallsBackToTheCredentialStore) {
  ::setenv(KEY_ENV, "\xff\xfe", 1);
  FakeCredentialStore fake;
  auto k = load_store_key(fake, [](const std::string&) {});
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(std::getenv(KEY_ENV), nullptr);
  EXPECT_TRUE(keys_equal(*k, fake.peek(current_key_entry(fake).id)));
}

TEST(StoreKeyEnvironment, OverrideBypassesTheCredentialStore) {
  ::setenv(KEY_ENV, KEY_HEX.c_str(), 1);
  FakeCredentialStore fake;
  // A locked fake makes credential reads fail, so success with zero writes shows that the
  // environment key alone decides.
  fake.lock();
  auto k = load_store_key(fake, [](const std::string&) {});
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(fake.writes(), 0);
}

TEST(StoreKeyEnvironment, CredentialFailureGetsItsContext) {
  ::unsetenv(KEY_ENV);
  FakeCredentialStore fake;
  fake.lock();
  auto k = load_store_key(fake, [](const std::string&) {});
  ASSERT_FALSE(k);
  // The credential store's own text is kept behind a prefix naming the step, and the Unavailable
  // kind survives the added context.
  EXPECT_EQ(k.error().message(),
            "store key from the OS credential store: credential store unavailable: the keyring is locked");
  EXPECT_TRUE(k.error().is(core::ErrorKind::Unavailable));
}

// keys_equal takes an optional raw string and matches only exactly the same 32 bytes. A missing
// entry, a 31-byte prefix or a 33-byte extension are all false.
TEST(KeysEqual, OnlyThe32SameBytes) {
  StoreKey k = test_key(1);
  EXPECT_TRUE(keys_equal(k, key_bytes(1)));
  EXPECT_FALSE(keys_equal(k, std::nullopt));
  EXPECT_FALSE(keys_equal(k, key_bytes(2)));
  EXPECT_FALSE(keys_equal(k, key_bytes(1).substr(0, 31)));
  EXPECT_FALSE(keys_equal(k, key_bytes(1) + "x"));
}

// Key resolution over the two entries, "halvesta-agent" (current) and
// "orvik-agent" (earlier).
class ResolveKey : public ::testing::Test {
 protected:
  // Runs the resolution on this fixture's fake and collects every warning, so tests can check both
  // across repeated calls.
  core::Result<StoreKey> resolve() {
    return key_from_credential_store(fake_, [this](const std::string& w) { warnings_.push_back(w); });
  }
  // Reads the entries directly, outside the resolution, to see what it left behind.
  std::optional<std::string> current() const { return fake_.peek({"halvesta-agent", "store-key"}); }
  std::optional<std::string> earlier() const { return fake_.peek({"orvik-agent", "store-key"}); }
  void put_current(std::string v) { fake_.put({"halvesta-agent", "store-key"}, std::move(v)); }
  void put_earlier(std::string v) { fake_.put({"orvik-agent", "store-key"}, std::move(v)); }

  FakeCredentialStore fake_;
  std::vector<std::string> warnings_;
};

// An empty keyring gets one new key in the current entry, and the next call reads it back without
// a second write.
TEST_F(ResolveKey, FirstStartCreatesAKeyAndTheNextStartReadsIt) {
  auto k = resolve();
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(keys_equal(*k, current()));
  EXPECT_EQ(fake_.writes(), 1);
  auto again = resolve();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *k);
  EXPECT_EQ(fake_.writes(), 1);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ResolveKey, EarlierEntryIsMovedOnce) {
  // When only the earlier entry holds a key, it is copied to the current entry and the earlier one
  // deleted, with no warning.
  put_earlier(key_bytes(3));
  auto k = resolve();
  ASSERT_TRUE(k);
  EXPECT_TRUE(*k == test_key(3));
  EXPECT_EQ(current(), key_bytes(3));
  EXPECT_FALSE(earlier());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ResolveKey, BothEntriesWithTheSameKeyDropTheEarlierOne) {
  put_current(key_bytes(3));
  put_earlier(key_bytes(3));
  auto k = resolve();
  ASSERT_TRUE(k);
  EXPECT_TRUE(*k == test_key(3));
  EXPECT_FALSE(earlier());
}

TEST_F(ResolveKey, ADifferentEarlierKeyIsLeftWithAWarningEachTime) {
  put_current(key_bytes(3));
  // The earlier entry differs and has only 20 bytes. Beside a valid current entry it is neither
  // length-checked nor removed, and the warning repeats on every call rather than once.
  put_earlier(key_bytes(4).substr(0, 20));
  for (int i = 0; i < 2; ++i) {
    auto k = resolve();
    ASSERT_TRUE(k);
    EXPECT_TRUE(*k == test_key(3));
  }
  EXPECT_EQ(earlier(), key_bytes(4).substr(0, 20));
  EXPECT_EQ(warnings_, std::vector<std::string>(2, "the old store key entry holds another key; it is left in place"));
}

TEST_F(ResolveKey, WrongLengthInTheEntryInUseIsFatalAndKept) {
  // A current entry of the wrong length fails and is left untouched, and the error reports the
  // byte count.
  put_current(std::string(16, 'k'));
  auto k = resolve();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "stored key has 16 bytes, expected 32");
  EXPECT_EQ(current(), std::string(16, 'k'));

  FakeCredentialStore other;
  // A lone earlier entry of the wrong length fails the same way and is neither moved nor replaced
  // by a new key.
  other.put({"orvik-agent", "store-key"}, std::string(33, 'k'));
  auto m = key_from_credential_store(other, [](const std::string&) {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "stored key has 33 bytes, expected 32");
  EXPECT_EQ(other.writes(), 0);
}

// A locked or unreachable keyring must never look like a first start: that
// would hand out a new key over a store written with the old one.
TEST_F(ResolveKey, LockedOrUnreachableKeyringIsAnErrorNeverMissing) {
  fake_.lock();
  auto k = resolve();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "credential store unavailable: the keyring is locked");
  EXPECT_TRUE(k.error().is(core::ErrorKind::Unavailable));
  EXPECT_EQ(fake_.writes(), 0);

  FakeCredentialStore gone;
  // Here the read of the current entry fails with a service error. It must surface as an error
  // with the store's text, and no key may be written.
  gone.fail_get("", "The name org.freedesktop.secrets was not provided by any .service files");
  auto g = key_from_credential_store(gone, [](const std::string&) {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "credential store unavailable: The name org.freedesktop.secrets was not provided by any .service files");
  EXPECT_EQ(gone.writes(), 0);
}

TEST_F(ResolveKey, EarlierEntryUnreadable) {
  // Only reads of the earlier entry fail.
  fake_.fail_get("orvik-agent", "boom");
  // Beside a current key the failure is silent ...
  put_current(key_bytes(5));
  auto k = resolve();
  ASSERT_TRUE(k);
  EXPECT_TRUE(*k == test_key(5));
  EXPECT_TRUE(warnings_.empty());
  // ... without one it is fatal, and no key is created.
  FakeCredentialStore other;
  other.fail_get("orvik-agent", "boom");
  auto m = key_from_credential_store(other, [](const std::string&) {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "credential store unavailable: boom");
  EXPECT_EQ(other.writes(), 0);
}

TEST_F(ResolveKey, RefusedWriteOfANewKeyIsFatal) {
  // The write of a new key on first start is refused. The error carries both the step and the
  // store's own reason.
  fake_.fail_set("", "Cannot create an item in a locked collection");
  auto k = resolve();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(),
            "store new key in the credential store: credential store refused the key: Cannot create an item in a "
            "locked collection");
}

TEST_F(ResolveKey, FailuresDuringTheMoveKeepTheEarlierKey) {
  struct Case {
    const char* name;
    std::function<void(FakeCredentialStore&)> arrange;
    std::string warning;
    bool earlier_kept;
  };
  // Each case makes one step of the move fail: the copy, its read-back (lost or different bytes),
  // or the delete of the earlier entry. In all of them the earlier key is still returned, exactly
  // one warning is given, and the earlier entry stays.
  std::vector<Case> cases = {
      {"copy refused", [](auto& f) { f.fail_set("", "refused"); },
       "could not copy the store key to its new entry: credential store refused the key: refused", true},
      {"read back lost", [](auto& f) { f.corrupt_next_set(std::nullopt); },
       "the new store key entry did not read back; the old one stays in use", true},
      {"read back differs", [](auto& f) { f.corrupt_next_set(std::string(32, 'x')); },
       "the new store key entry did not read back; the old one stays in use", true},
      {"delete refused", [](auto& f) { f.fail_remove("", "nope"); },
       "could not delete the old store key entry: credential store refused the delete: nope", true},
  };
  for (const auto& c : cases) {
    FakeCredentialStore f;
    f.put({"orvik-agent", "store-key"}, key_bytes(9));
    c.arrange(f);
    std::vector<std::string> warnings;
    auto k = key_from_credential_store(f, [&](const std::string& w) { warnings.push_back(w); });
    ASSERT_TRUE(k) << c.name;
    EXPECT_TRUE(*k == test_key(9)) << c.name;
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    EXPECT_EQ(f.peek({"orvik-agent", "store-key"}).has_value(), c.earlier_kept) << c.name;
  }
}

}  // namespace
}  // namespace store
