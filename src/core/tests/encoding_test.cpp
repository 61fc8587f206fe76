/*
 * Checks hashing, base64 and hex against fixed inputs, round trips, and refusals of non-canonical
 * forms.
 */
#include <gtest/gtest.h>

#include "core/encoding.h"

namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, RoundTripsAllLengths) {
  std::string data;
  // Covers lengths 0 through 39, so every remainder modulo 3 occurs many times; the byte formula
  // runs past 255, so high bytes occur as well.
  for (int i = 0; i < 40; ++i) {
    auto enc = core::base64::encode(data);
    EXPECT_EQ(core::base64::decode(enc), data);
    auto url = core::base64::encode_url(data);
    // The URL form never pads, whatever the remainder.
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(core::base64::decode_url(url), data);
    data.push_back(static_cast<char>(i * 37 + 250));
  }
}

TEST(Base64, RefusesNonCanonicalForms) {
  struct Case { const char* text; bool ok; };
  const Case std_cases[] = {
      {"Zm9v", true}, {"Zm8=", true}, {"Zg==", true}, {"", true},
      {"Zh==", false},   // unused bits set
      {"Zm9=", false},   // unused bits set
      {"Zg=", false},    // short padding
      {"Zg", false},     // missing padding
      {"Zg===", false},  // length not a multiple of 4
      {"Z===", false}, {"Zm 9v", false}, {"Zm9v\n", false}, {"Zm-_", false}, {"=Zm9", false},
  };
  for (const auto& c : std_cases) EXPECT_EQ(core::base64::decode(c.text).has_value(), c.ok) << c.text;
  // The URL decoder wants no padding and takes only - and _ in place of + and /; a single leftover
  // character, as in "Z", is never valid.
  const Case url_cases[] = {
      {"Zm9v", true}, {"Zg", true}, {"Zm8", true}, {"-_-_", true},
      {"Zg==", false}, {"Zh", false}, {"Z", false}, {"Zm+/", false},
  };
  for (const auto& c : url_cases) EXPECT_EQ(core::base64::decode_url(c.text).has_value(), c.ok) << c.text;
}

TEST(Hex, DecodeBothCases) {
  // Mixed case decodes; an odd length and non-hex digits both fail.
  EXPECT_EQ(core::hex_decode("00fFaB"), std::string("\x00\xff\xab", 3));
  EXPECT_FALSE(core::hex_decode("abc"));
  EXPECT_FALSE(core::hex_decode("zz"));
}

}  // namespace
