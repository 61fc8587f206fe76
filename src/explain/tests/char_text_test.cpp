#include "explain/char_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace explain {
namespace {

// What an excerpt must be: the characters of the decoded text, bad bytes as U+FFFD.
std::string reference(const std::u32string& chars, uint64_t start, uint64_t end) {
  if (start >= end || start >= chars.size()) return {};
  const uint64_t len = std::min<uint64_t>({end - start, MAX_EXCERPT_CHARS, chars.size() - start});
  return core::text::to_utf8(std::u32string_view(chars).substr(start, len));
}

TEST(CharText, ExcerptsMatchTheDecodedTextEverywhere) {
  // Characters of one to four bytes, and a bad byte, across several index strides.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += i % 97 == 0 ? "a\xFF" : "b\u00E9\u4E2D\U0001F600";
  const std::u32string chars = core::text::decode_utf8(text);
  ASSERT_GT(chars.size(), 3 * 4096u);
  const CharText indexed(text);
  for (uint64_t start : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{4096}, uint64_t{4097}, uint64_t{8191},
                         uint64_t{chars.size() - 301}, uint64_t{chars.size() - 1}, uint64_t{chars.size()},
                         uint64_t{chars.size() + 5}}) {
    for (uint64_t len : {uint64_t{0}, uint64_t{1}, uint64_t{299}, uint64_t{300}, uint64_t{301}, uint64_t{100000}})
      EXPECT_EQ(indexed.excerpt(start, start + len), reference(chars, start, start + len)) << start << "+" << len;
  }
  EXPECT_EQ(indexed.excerpt(10, 5), "");
  EXPECT_EQ(CharText("").excerpt(0, 10), "");
}

}  // namespace
}  // namespace explain
