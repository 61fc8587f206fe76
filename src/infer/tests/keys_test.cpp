/*
 * Tests parse_public_keys, which reads minisign public keys line by line while skipping blank
 * lines, '#' comments and "untrusted comment:" lines, and release_public_keys, which returns the
 * keys built into the program. Signer makes fresh random keys, so no fixed key appears in the
 * test.
 */
#include "infer/keys.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/files.h"
#include "signer.h"

namespace infer {
namespace {

using testing::Signer;

TEST(ParsePublicKeys, ReadsKeyLinesAndSkipsTheRest) {
  Signer a;
  Signer b;
  struct Case {
    const char* what;
    std::string text;
    std::vector<ReleaseKey> keys;
  };
  // Empty or comment-only text gives an empty list, not an error. Surrounding whitespace and CR LF
  // are trimmed, and keys keep their file order.
  const Case cases[] = {
      {"empty", "", {}},
      {"only comments and blanks",
       "# keys\n\n   \t\nuntrusted comment: minisign public key 1\n  # indented comment\n", {}},
      {"minisign file", a.public_key_file(), {a.key()}},
      {"CR LF, indented", "# k\r\n\t " + a.public_key_line() + " \r\n", {a.key()}},
      {"indented untrusted comment", "   untrusted comment: x\n" + a.public_key_line(), {a.key()}},
      {"two keys in file order", b.public_key_file() + "\n" + a.public_key_file(), {b.key(), a.key()}},
  };
  for (const auto& c : cases) {
    auto r = parse_public_keys(c.text);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.keys) << c.what;
  }
}

TEST(ParsePublicKeys, NamesTheFirstBadLine) {
  Signer a;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"# c\n\nnot base64", "line 3 is not a minisign public key (Invalid encoding in minisign data)"},
      {a.public_key_line() + "\nUntrusted comment: x\n",
       "line 2 is not a minisign public key (Invalid encoding in minisign data)"},
      {"\r\n\r\n\r\nRUQ" + a.public_key_line().substr(3) + "\n",
       "line 4 is not a minisign public key (This signature algorithm is not supported by this implementation)"},
  };
  for (const auto& c : cases) {
    auto r = parse_public_keys(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ReleasePublicKeys, EmbedsTheShippedKeysFile) {
  auto text = core::read_file(std::string(HALVESTA_SOURCE_DIR) + "/agent/keys/release.pub");
  ASSERT_TRUE(text.ok());
  auto from_file = parse_public_keys(*text);
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->size(), 1u);
  // A test build may trust one more keys file, always after the shipped keys.
  auto embedded = release_public_keys();
  // The shipped file's single key must lead the embedded list, in the same order.
  ASSERT_GE(embedded.size(), from_file->size());
  EXPECT_TRUE(std::equal(from_file->begin(), from_file->end(), embedded.begin()));
}

}  // namespace
}  // namespace infer
