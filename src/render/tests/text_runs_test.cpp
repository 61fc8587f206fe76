/*
 * Unit tests for the text helpers the walk relies on: strip_invisible, the marker counter, and
 * comment-text extraction with its tag-block removal.
 */
#include <gtest/gtest.h>

#include "render/comment.h"
#include "render/document.h"
#include "render/rendered.h"

namespace render {
namespace {

TEST(StripInvisible, RemovesCountsAndDecodesTags) {
  struct Case {
    const char* text;
    const char* cleaned;
    uint64_t count;
    const char* tags;
  };
  // Tag characters outside the decoded range are removed and counted without adding tag text;
  // U+200E, U+200F, U+2061 and U+180E are kept; malformed bytes pass through unchanged.
  const Case cases[] = {
      {"\U000E0068\U000E0069ok", "ok", 2, "hi"},
      {"a\U000E0001b\U000E007Fc", "abc", 2, ""},
      {"\u200E\u200F\u2061\u180E", "\u200E\u200F\u2061\u180E", 0, ""},
      {"\u200B\u200C", "", 2, ""},
      {"so\u00ADft\u202Ax\u2066y\u2060z\uFEFF\u200D", "softxyz", 6, ""},
      {"plain text", "plain text", 0, ""},
      {"\xC2\xA0nbsp\xE2\x80\x8A", "\xC2\xA0nbsp\xE2\x80\x8A", 0, ""},  // white space is not invisible
      {"bad \xFF\xE2\x80 bytes\u200B", "bad \xFF\xE2\x80 bytes", 1, ""},
  };
  for (const auto& c : cases) {
    // Starting from non-empty values shows that strip_invisible adds to the counter and appends to
    // the tag text instead of resetting them.
    uint64_t counter = 10;
    std::string tags = ">";
    EXPECT_EQ(strip_invisible(c.text, counter, tags), c.cleaned) << c.text;
    EXPECT_EQ(counter, 10 + c.count) << c.text;
    EXPECT_EQ(tags, std::string(">") + c.tags) << c.text;
  }
}

TEST(Sentinels, Count) {
  EXPECT_EQ(sentinel::count_sentinels("a\uF8F0b\uF8F1\uF8F1c\uF8F2"), 3u);
  EXPECT_EQ(sentinel::count_sentinels("\xEF\xA3"), 0u);  // a truncated sequence is not a marker
}

TEST(CommentText, ConditionalCommentsAndMarkup) {
  struct Case {
    const char* data;
    std::optional<std::string> text;
  };
  // Downlevel-revealed and blank comments give nullopt; style and xml blocks and single tags each
  // become one space; an unclosed tag drops everything after it.
  const Case cases[] = {
      {"[if mso]>Hello<![endif]", "Hello"},
      {"[if !mso]><!", std::nullopt},
      {"[IF gte mso 9]>x", "x"},
      {"  [if x]y", "y"},
      {"[if x", "[if x"},
      {"  note  ", "  note  "},
      {"a<STYLE>p{}</Style>b", "a b"},
      {"a<style>p{}", "a "},
      {"a<styles>p{}</style  >b", "a b"},
      {"x<xml><o:p/></xml>y", "x y"},
      {"1<b>2", "1 2"},
      {"1<b", "1"},
      {"<br>", std::nullopt},
      {" \u2800 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(comment::comment_text(c.data), c.text) << c.data;
}

TEST(CommentText, RemoveTagBlocksNeedsTheClosingAngle) {
  // Without the closing angle of the end tag, the block runs to the end of the input.
  EXPECT_EQ(comment::remove_tag_blocks("a<x>1</x b", "<x", "</x"), "a ");
  EXPECT_EQ(comment::remove_tag_blocks("a<X>1</x>b<x>2</X>c", "<x", "</x"), "a b c");
  EXPECT_EQ(comment::remove_tag_blocks("none", "<x", "</x"), "none");
}

}  // namespace
}  // namespace render
