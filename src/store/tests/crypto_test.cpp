/*
 * Checks the store's row encryption and keyed hashing. Cipher must round-trip any plaintext with a
 * fixed overhead and give a different blob on every call. It must refuse any altered, truncated or
 * foreign blob as Corrupt. keyed_hash must fold case and surrounding whitespace before computing
 * the same HMAC that hmac_hex gives.
 */
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "store/crypto.h"
#include "store_fixture.h"

namespace store {
namespace {

using testing::test_key;

TEST(Blob, RoundTripWithFreshNonces) {
  Cipher c(test_key());
  // Covers empty input, a short JSON text and 5000 NUL bytes, so length handling cannot depend on
  // text content or terminators.
  for (std::string plain : {std::string(), std::string("{\"a\":1}"), std::string(5000, '\0')}) {
    auto a = c.encrypt(plain);
    auto b = c.encrypt(plain);
    ASSERT_TRUE(a && b);
    // Each blob is exactly 28 bytes longer than its plaintext, e.g. the 7-byte JSON text becomes
    // 35 bytes.
    EXPECT_EQ(a->size(), plain.size() + 28);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*c.decrypt(*a), plain);
    EXPECT_EQ(*c.decrypt(*b), plain);
  }
}

TEST(Blob, EveryFlippedBitIsRefused) {
  Cipher c(test_key());
  auto blob = c.encrypt("scan result");
  ASSERT_TRUE(blob);
  // The 11-byte plaintext gives a 39-byte blob, so 312 single-bit variants are tried. For example,
  // bit 13 applies mask 0x20 to byte 1.
  for (size_t bit = 0; bit < blob->size() * 8; ++bit) {
    std::string bad = *blob;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    auto r = c.decrypt(bad);
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error().message(), "decrypt: wrong key or corrupted row");
    EXPECT_TRUE(r.error().is(core::ErrorKind::Corrupt));
  }
}

TEST(Blob, ShortAndForeignBlobs) {
  Cipher c(test_key());
  // Anything under 12 bytes is refused by length before decryption is tried. From 12 bytes up, as
  // 27 shows, a bad blob fails the same way as a wrong key.
  EXPECT_EQ(c.decrypt(std::string(11, 'x')).error().message(), "ciphertext too short");
  EXPECT_EQ(c.decrypt("").error().message(), "ciphertext too short");
  EXPECT_EQ(c.decrypt(std::string(12, 'x')).error().message(), "decrypt: wrong key or corrupted row");
  EXPECT_EQ(c.decrypt(std::string(27, 'x')).error().message(), "decrypt: wrong key or corrupted row");
  auto blob = Cipher(test_key(99)).encrypt("x");
  EXPECT_EQ(c.decrypt(*blob).error().message(), "decrypt: wrong key or corrupted row");
}

TEST(KeyedHash, FoldsBeforeHashing) {
  StoreKey k = test_key();
  // HMAC-SHA256 under the bytes 7..38, computed independently.
  EXPECT_EQ(hmac_hex(k, "alice@example.com"), "03d40ec5d05590693c1ad9e664d6f98937a2f320cfa3454710f93ee26d089915");
  EXPECT_EQ(hmac_hex(k, ""), "51559a0b1574b56b2d53e17824c397cba5e7a6b965873ee78043761d5a935db6");
  // Leading and trailing ASCII and Unicode spaces are dropped and letters lowercased, so this
  // hashes like the plain address.
  EXPECT_EQ(keyed_hash(k, " \t Alice@EXAMPLE.com\u2003\n"), hmac_hex(k, "alice@example.com"));
  EXPECT_EQ(keyed_hash(k, "STRASSE"), hmac_hex(k, "strasse"));
  EXPECT_EQ(keyed_hash(k, "Straße@Beispiel.DE"), "96541fdb39a4c080e9f4ce5324b04c3a0885afab719d240e953e0648661cb28d");
  // Input that folds to nothing gives an empty string instead of a digest, unlike hmac_hex of an
  // empty text.
  EXPECT_EQ(keyed_hash(k, "   \u00a0\u3000"), "");
  EXPECT_EQ(keyed_hash(k, ""), "");
  EXPECT_NE(keyed_hash(test_key(8), "alice@example.com"), keyed_hash(k, "alice@example.com"));
}

}  // namespace
}  // namespace store
