/*
 * Tests minisign decoding and verification. decode_public_key turns a base64 key line into a
 * ReleaseKey, decode_signature parses a four-line signature file, and verify checks a decoded
 * signature against a key and the signed data. Keys and signature files come from Signer.
 * Malformed inputs are made by cutting, lengthening or re-encoding the decoded bytes, and each
 * must fail with one of the two reason strings.
 */
#include "infer/minisign.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "signer.h"

namespace infer {
namespace {

using testing::Signer;

// Splits at '\n', swaps line `index`, and ends every line with '\n' again. `index` must be below
// the line count, and any text after the last newline is dropped.
std::string replace_line(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines[index] = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(MinisignPublicKey, DecodesAndRefusesMalformedKeys) {
  Signer signer;
  auto key = minisign::decode_public_key(signer.public_key_line());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, signer.key());
  EXPECT_TRUE(minisign::decode_public_key("  " + signer.public_key_line() + "\r\n").ok());

  // The decoded key is 42 bytes: a 2-byte algorithm, the 8-byte id and the 32-byte key. Cases cut
  // it to 41 bytes, grow it to 43, change the algorithm bytes, and drop one of its 56 base64
  // characters.
  std::string raw = *core::base64::decode(signer.public_key_line());
  struct Case { std::string text; std::string_view reason; };
  const Case cases[] = {
      {"", minisign::kInvalidEncoding},
      {"not base64!", minisign::kInvalidEncoding},
      {core::base64::encode(raw.substr(0, 41)), minisign::kInvalidEncoding},
      {core::base64::encode(raw + "x"), minisign::kInvalidEncoding},
      {core::base64::encode("ED" + raw.substr(2)), minisign::kUnsupportedAlgorithm},
      {core::base64::encode("Ed" + raw.substr(2)).substr(0, 55), minisign::kInvalidEncoding},
  };
  for (const auto& c : cases) {
    auto r = minisign::decode_public_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.reason) << c.text;
  }
}

TEST(MinisignSignature, DecodeRefusesMalformedFiles) {
  Signer signer;
  const std::string good = signer.sign("data");
  // Takes the second line, the base64 signature between the first and second newline.
  const std::string sig_line = good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1);
  // 74 bytes: a 2-byte algorithm, the 8-byte key id and the 64-byte signature.
  std::string sig_raw = *core::base64::decode(sig_line);

  struct Case { std::string text; std::string_view reason; };
  // Cases cover a missing fourth line, a wrong first-line or third-line prefix, non-base64 text, a
  // 73-byte signature, unknown algorithm bytes, and a 63-byte global signature.
  const Case cases[] = {
      {"", minisign::kInvalidEncoding},
      {good.substr(0, good.rfind('\n', good.size() - 2) + 1), minisign::kInvalidEncoding},  // three lines
      {replace_line(good, 0, "comment: x"), minisign::kInvalidEncoding},
      {replace_line(good, 2, "trusted: x"), minisign::kInvalidEncoding},
      {replace_line(good, 1, "%%%%"), minisign::kInvalidEncoding},
      {replace_line(good, 1, core::base64::encode(sig_raw.substr(0, 73))), minisign::kInvalidEncoding},
      {replace_line(good, 1, core::base64::encode("Ex" + sig_raw.substr(2))), minisign::kUnsupportedAlgorithm},
      {replace_line(good, 3, core::base64::encode(std::string(63, 'a'))), minisign::kInvalidEncoding},
  };
  for (const auto& c : cases) {
    auto r = minisign::decode_signature(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.reason) << c.text;
  }
}

TEST(MinisignSignature, VerifiesOnlyPrehashedSignaturesOfTheSameKeyAndBytes) {
  Signer signer;
  Signer other;
  const std::string data = "{\"model_name\": \"orviknet\"}\n";
  const std::string good = signer.sign(data);
  std::string crlf;
  // Rewrites every '\n' as "\r\n" to show CR LF files verify too.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  ReleaseKey same_id_other_key = other.key();
  // Same key id but different key bytes, so matching on the id alone must not pass.
  same_id_other_key.key_id = signer.key().key_id;

  struct Case {
    const char* what;
    std::string sig;
    ReleaseKey key;
    std::string data;
    bool ok;
  };
  // A legacy signature over the raw bytes decodes but does not verify. Editing the trusted comment
  // breaks the global signature over signature plus comment.
  const Case cases[] = {
      {"good", good, signer.key(), data, true},
      {"CR LF line ends", crlf, signer.key(), data, true},
      {"one byte changed", good, signer.key(), data.substr(0, data.size() - 1) + " ", false},
      {"other key", good, other.key(), data, false},
      {"key id matches, key differs", good, same_id_other_key, data, false},
      {"legacy", signer.sign(data, true), signer.key(), data, false},
      {"trusted comment edited", replace_line(good, 2, "trusted comment: timestamp:1"), signer.key(), data, false},
  };
  for (const auto& c : cases) {
    auto sig = minisign::decode_signature(c.sig);
    // Every case decodes; only the verify result differs.
    ASSERT_TRUE(sig.ok()) << c.what;
    EXPECT_EQ(minisign::verify(c.key, *sig, c.data).ok(), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace infer
