/*
 * Exercises the store's record helpers through the shared fixture: feedback notes, block and allow
 * lists, paired clients, cursor bases, and plain and encrypted settings. Each test calls the store
 * API through s() and then reads the file with raw_rows or raw_exec on a connection of its own, so
 * the assertions see the stored columns rather than the API's view. The fixture clock reads
 * 1700000000 at the start, so every timestamp compares against that value or an offset from it.
 */
#include <gtest/gtest.h>

#include "store/records.h"
#include "store/settings.h"
#include "store_fixture.h"

namespace store {
namespace {

using testing::raw_exec;
using testing::raw_rows;

class RecordsTest : public testing::StoreTest {};

TEST_F(RecordsTest, FeedbackNotes) {
  ASSERT_TRUE(add_feedback(s(), "s1", "report", std::nullopt));
  ASSERT_TRUE(add_feedback(s(), "s1", "report", std::string()));
  ASSERT_TRUE(add_feedback(s(), "s1", "report", std::string("hello")));
  // An absent note is stored as SQL NULL. An empty note and a five-byte note become blobs of 28
  // and 33 bytes, so each encrypted note is its plaintext plus 28 bytes.
  EXPECT_EQ(raw_rows(path(), "SELECT id, typeof(note), length(note), ts_unix FROM feedback ORDER BY id"),
            (std::vector<std::string>{"1|null|NULL|1700000000", "2|blob|28|1700000000", "3|blob|33|1700000000"}));
  auto blob = raw_rows(path(), "SELECT hex(note) FROM feedback WHERE id = 3");
  // Hex-encoding in SQL and decoding here hands decrypt_blob exactly the bytes the column holds.
  auto plain = decrypt_blob(s(), *core::hex_decode(blob.at(0)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "hello");
  EXPECT_EQ(*max_feedback_id(s()), 3);
}

TEST_F(RecordsTest, SenderLists) {
  const std::string bob = keyed_hash(s(), "bob@x.test");
  EXPECT_FALSE(*is_listed(s(), SenderList::Block, bob));
  ASSERT_TRUE(add_to_list(s(), SenderList::Block, bob));
  clock_.advance(100);
  // Adding an entry that is already listed keeps the first row. The clock has moved by 100 s, yet
  // the blocklist timestamp stays at 1700000000, while the allow entry added after the move
  // carries 1700000100.
  ASSERT_TRUE(add_to_list(s(), SenderList::Block, bob));
  ASSERT_TRUE(add_to_list(s(), SenderList::Allow, bob));
  EXPECT_TRUE(*is_listed(s(), SenderList::Block, bob));
  EXPECT_TRUE(*is_listed(s(), SenderList::Allow, bob));
  EXPECT_EQ(raw_rows(path(), "SELECT ts_unix FROM blocklist"), std::vector<std::string>{"1700000000"});
  EXPECT_EQ(raw_rows(path(), "SELECT ts_unix FROM allowlist"), std::vector<std::string>{"1700000100"});

  // An empty reference is never listed, even when the table holds one.
  ASSERT_TRUE(add_to_list(s(), SenderList::Allow, ""));
  // The empty reference is dropped without error: the call succeeds but the allowlist still holds
  // one row.
  EXPECT_EQ(raw_rows(path(), "SELECT COUNT(*) FROM allowlist"), std::vector<std::string>{"1"});
  raw_exec(path(), "INSERT INTO allowlist VALUES ('', 1)");
  EXPECT_FALSE(*is_listed(s(), SenderList::Allow, ""));
}

TEST_F(RecordsTest, Clients) {
  ASSERT_TRUE(upsert_client(s(), "outlook", "outlook-addin", "t1", 20));
  ASSERT_TRUE(upsert_client(s(), "native", "native-host", "t2", 10));
  ASSERT_TRUE(upsert_client(s(), "b-native", "native-host", "t3", 10));
  ASSERT_TRUE(touch_client(s(), "t1", 99));
  // Touching a token that no client holds still succeeds and changes nothing.
  ASSERT_TRUE(touch_client(s(), "unknown", 99));
  EXPECT_EQ(**client_by_token(s(), "t1"), (ClientRow{"outlook", "outlook-addin", "t1", 20, 99}));
  EXPECT_FALSE(*client_by_token(s(), "nope"));

  auto list = list_clients(s());
  ASSERT_TRUE(list);
  // The list is ordered by identifier, not by insertion order, and a client that was never touched
  // has no last use.
  EXPECT_EQ(*list, (std::vector<ClientInfo>{{"b-native", "native-host", 10, std::nullopt},
                                            {"native", "native-host", 10, std::nullopt},
                                            {"outlook", "outlook-addin", 20, 99}}));
  // The named identifier is left out of the count, so three clients minus "native" gives 2.
  EXPECT_EQ(*count_other_clients(s(), "native"), 2u);
  EXPECT_EQ(*count_clients_of_kind(s(), "native-host"), 2u);

  // Re-pairing under the same identifier: the old token is gone, last use cleared.
  ASSERT_TRUE(upsert_client(s(), "outlook", "outlook-addin", "t9", 30));
  EXPECT_FALSE(*client_by_token(s(), "t1"));
  EXPECT_EQ(**client_by_token(s(), "t9"), (ClientRow{"outlook", "outlook-addin", "t9", 30, std::nullopt}));
  // A token held by another client is refused.
  auto dup = upsert_client(s(), "other", "outlook-addin", "t9", 40);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(core::ErrorKind::InvalidInput)) << dup.error().message();

  ASSERT_TRUE(delete_client(s(), "outlook"));
  // Deleting an identifier that was never paired is not an error.
  ASSERT_TRUE(delete_client(s(), "never-paired"));
  // After outlook is deleted two clients remain, and "x" matches neither, so both count.
  EXPECT_EQ(*count_other_clients(s(), "x"), 2u);
}

TEST_F(RecordsTest, CursorBasesOfAnEmptyStore) {
  EXPECT_EQ(*max_scan_rowid(s()), 0);
  EXPECT_EQ(*max_feedback_id(s()), 0);
}

TEST_F(RecordsTest, PlainSettings) {
  EXPECT_FALSE(*get_setting(s(), "console.url"));
  ASSERT_TRUE(set_setting(s(), "console.url", "https://a.test"));
  ASSERT_TRUE(set_setting(s(), "console.url", "https://b.test"));
  EXPECT_EQ(*get_setting(s(), "console.url"), "https://b.test");
  ASSERT_TRUE(delete_setting(s(), "console.url"));
  // Deleting a key that is already gone still succeeds.
  ASSERT_TRUE(delete_setting(s(), "console.url"));
  EXPECT_FALSE(*get_setting(s(), "console.url"));
}

TEST_F(RecordsTest, SecretSettings) {
  for (std::string text : {std::string(), std::string("device-key-123"), std::string("ключ")}) {
    ASSERT_TRUE(set_secret_setting(s(), "console.device_key", text));
    auto stored = *get_setting(s(), "console.device_key");
    // The stored form is hex of a ciphertext 28 bytes longer than the plaintext, which adds 56 hex
    // digits. For "device-key-123" (14 bytes) that gives 28 + 56 = 84 characters; the Cyrillic
    // text counts its UTF-8 bytes, not its letters.
    EXPECT_EQ(stored->size(), 2 * text.size() + 56);
    EXPECT_EQ(core::hex_lower(*core::hex_decode(*stored)), *stored) << "lower-case hex";
    EXPECT_EQ(*get_secret_setting(s(), "console.device_key"), text);
  }
  EXPECT_FALSE(*get_secret_setting(s(), "console.missing"));
}

TEST_F(RecordsTest, TamperedSecretSettings) {
  auto not_utf8 = encrypt_blob(s(), "\xff\xfe");
  ASSERT_TRUE(set_secret_setting(s(), "k", "value"));
  std::string good = **get_setting(s(), "k");
  std::string flipped = good;
  // Changing one hex digit alters a single ciphertext byte, so decryption must report a corrupted
  // row rather than return altered text.
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  struct Case {
    std::string stored;
    std::string error;
  };
  // Odd-length or non-hex text fails before decryption. 11 bytes is too short, while 27 zero bytes
  // pass the length check and fail in decryption. A valid blob holding invalid UTF-8 fails only at
  // the text check.
  std::vector<Case> cases = {
      {"abc", "meta k: not hex"},
      {"zz", "meta k: not hex"},
      {"", "meta k: ciphertext too short"},
      {std::string(22, '0'), "meta k: ciphertext too short"},
      {std::string(54, '0'), "meta k: decrypt: wrong key or corrupted row"},
      {flipped, "meta k: decrypt: wrong key or corrupted row"},
      {core::hex_lower(*not_utf8), "secret is not UTF-8: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_setting(s(), "k", c.stored));
    auto r = get_secret_setting(s(), "k");
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().message(), c.error) << c.stored;
    // A failed read never rewrites or removes what is stored.
    EXPECT_EQ(**get_setting(s(), "k"), c.stored) << "the stored value stays";
  }
  // Upper-case hex reads too.
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(set_setting(s(), "k", upper));
  EXPECT_EQ(*get_secret_setting(s(), "k"), "value");
}

}  // namespace
}  // namespace store
