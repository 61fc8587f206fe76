/*
 * Tests normalize_text, which turns raw text into a NormalizedText: folded text, url_text that
 * keeps the original letters, tag_text decoded from tag characters, a count of invisible
 * characters, and words with offsets and flags. In Plain mode the link markers are just invisible
 * characters; in Marked mode they set in_link with a nesting depth. The file also covers
 * trim_punctuation and the confusable-letter set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/normalize.h"

namespace {

using features::NormalizedText;
using features::NormalizeMode;
using features::TextWord;
using features::normalize::normalize_text;

// Private-use code points serve as link open and close markers in rendered text; they must match
// what the renderer emits.
const std::string OPEN = "\xEF\xA3\xB0";   // U+F8F0
const std::string CLOSE = "\xEF\xA3\xB1";  // U+F8F1
const std::string CYRILLIC_A = "\xD0\xB0";

// Whitespace runs collapse to one space, and only runs holding two or more line feeds become a
// single "\n", so "x\n\n\n\ny\nz" gives "x\ny z". Carriage returns never make a paragraph. Edges
// are trimmed. For this input url_text equals text.
TEST(NormalizeText, SeparatorsAndParagraphs) {
  struct Case {
    std::string in, text;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\xE2\x80\x8B\n ", ""},
      {"a  b\tc", "a b c"},
      {"a\nb", "a b"},
      {"a\n\nb", "a\nb"},
      {"a \r\n \r\n b", "a\nb"},
      {"a\r\rb", "a b"},  // only line feeds count towards a paragraph
      {"  lead and trail \n\n", "lead and trail"},
      {"a\xE2\xA0\x80" "b", "a b"},  // U+2800 separates like a space
      {"a\xE3\x80\x80" "b\xC2\x85" "c", "a b c"},
      {"x\n\n\n\ny\nz", "x\ny z"},
  };
  for (const auto& c : cases) {
    const NormalizedText n = normalize_text(c.in, NormalizeMode::Plain, "");
    EXPECT_EQ(n.text, c.text) << c.in;
    EXPECT_EQ(n.url_text, c.text) << c.in;
  }
}

// Five invisible characters are counted: two before 'o', one between 'o' and 'k', and the two tag
// characters. The tag characters spell "hi" in tag_text and vanish from text, leaving one word.
TEST(NormalizeText, InvisibleCharactersAndTagText) {
  const NormalizedText n =
      normalize_text("\xE2\x80\x8B\xE2\x80\x8C" "o\xC2\xADk \xF3\xA0\x81\xA8\xF3\xA0\x81\xA9", NormalizeMode::Plain, "");
  EXPECT_EQ(n.text, "ok");
  EXPECT_EQ(n.tag_text, "hi");
  EXPECT_EQ(n.invisible_count, 5u);
  ASSERT_EQ(n.words.size(), 1u);

  // Input with only invisibles and a space yields no words, yet both invisibles are still counted.
  const NormalizedText only = normalize_text("\xE2\x80\x8B \xE2\x80\x8C", NormalizeMode::Plain, "");
  EXPECT_TRUE(only.words.empty());
  EXPECT_EQ(only.invisible_count, 2u);
}

TEST(NormalizeText, LinkMarkers) {
  // In Plain mode the marker is dropped and counted, joining "pay" and "pal" into one word with no
  // link flag.
  const NormalizedText plain = normalize_text("pay" + OPEN + "pal", NormalizeMode::Plain, "");
  EXPECT_EQ(plain.text, "paypal");
  EXPECT_EQ(plain.invisible_count, 1u);
  ASSERT_EQ(plain.words.size(), 1u);
  EXPECT_FALSE(plain.words[0].in_link);

  const NormalizedText marked =
      normalize_text("see " + OPEN + "our offer" + CLOSE + " now", NormalizeMode::Marked, "");
  EXPECT_EQ(marked.text, "see our offer now");
  EXPECT_EQ(marked.invisible_count, 0u);
  std::vector<bool> in_link;
  for (const auto& w : marked.words) in_link.push_back(w.in_link);
  EXPECT_EQ(in_link, (std::vector<bool>{false, true, true, false}));

  // A close without an open leaves the depth at 0; markers alone make no word.
  const NormalizedText stray = normalize_text(CLOSE + "a " + OPEN + CLOSE + " b", NormalizeMode::Marked, "");
  EXPECT_EQ(stray.text, "a b");
  ASSERT_EQ(stray.words.size(), 2u);
  // Neither word is in a link, so the stray close did not push the depth below zero.
  EXPECT_FALSE(stray.words[0].in_link);
  EXPECT_FALSE(stray.words[1].in_link);

  // Nested links: the word after one close is still inside the outer link.
  const NormalizedText nested =
      normalize_text(OPEN + "a " + OPEN + "b" + CLOSE + " c" + CLOSE + " d", NormalizeMode::Marked, "");
  std::vector<bool> nested_in_link;
  for (const auto& w : nested.words) nested_in_link.push_back(w.in_link);
  EXPECT_EQ(nested_in_link, (std::vector<bool>{true, true, true, false}));
}

TEST(NormalizeText, OffsetsCountFoldedCharacters) {
  // A ligature folds to two letters, so the word spans 4 characters of text from 3 of input.
  // Offsets index the folded text.
  const NormalizedText lig = normalize_text("\xEF\xAC\x81le", NormalizeMode::Plain, "");  // U+FB01 ligature
  EXPECT_EQ(lig.text, "file");
  EXPECT_EQ(lig.url_text, "file");
  ASSERT_EQ(lig.words.size(), 1u);
  EXPECT_EQ(lig.words[0].end - lig.words[0].start, 4u);

  // U+00E6 folds to two letters, so the next word starts one character later in
  // `text` than in `url_text`.
  const NormalizedText ae = normalize_text("\xC3\xA6 b\n\nc", NormalizeMode::Plain, "");
  // In "ae b\nc" the words sit at 0 to 2, 3 to 4 and 5 to 6; the paragraph break takes offset 4.
  EXPECT_EQ(ae.text, "ae b\nc");
  EXPECT_EQ(ae.url_text, "\xC3\xA6 b\nc");
  ASSERT_EQ(ae.words.size(), 3u);
  EXPECT_EQ(ae.words[0], (TextWord{0, 2, false, false, false}));
  EXPECT_EQ(ae.words[1], (TextWord{3, 4, false, false, false}));
  EXPECT_EQ(ae.words[2], (TextWord{5, 6, false, false, false}));
}

// A word is confusable when it mixes scripts, or when it is all in one script and spells a brand
// other than the sender's. ASCII lookalike digits alone never count. Punctuation around the word
// is trimmed first.
TEST(NormalizeText, ConfusableAndMixedScriptWords) {
  struct Case {
    std::string word, sender;
    bool confusable, mixed_script;
  };
  const Case cases[] = {
      {"p" + CYRILLIC_A + "ypal", "", true, true},
      {"p" + CYRILLIC_A + "ypal", "paypal", true, true},  // mixed script alone is enough
      // all Cyrillic: not mixed, but spells a brand other than the sender's
      {"\xD1\x80\xD0\xB0\xD1\x83\xD1\x80\xD0\xB0\xD3\x8F", "", true, false},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "", false, false},  // a plain Cyrillic word
      {"paypa1", "", false, false},  // no listed letter, whatever its skeleton
      {"abc123", "", false, false},
      {"x\xE6\x97\xA5\xE6\x9C\xAC", "", false, true},  // Latin and Han
      {"\xC3\xA9t\xC3\xA9", "", false, false},
      {"(p" + CYRILLIC_A + "ypal),", "", true, true},
  };
  for (const auto& c : cases) {
    const NormalizedText n = normalize_text(c.word, NormalizeMode::Plain, c.sender);
    ASSERT_EQ(n.words.size(), 1u) << c.word;
    EXPECT_EQ(n.words[0].confusable, c.confusable) << c.word;
    EXPECT_EQ(n.words[0].mixed_script, c.mixed_script) << c.word;
  }
  const NormalizedText n = normalize_text("p" + CYRILLIC_A + "ypal", NormalizeMode::Plain, "");
  // The folded text reads as the brand while url_text keeps the Cyrillic letter.
  EXPECT_EQ(n.text, "paypal");
  EXPECT_EQ(n.url_text, "p" + CYRILLIC_A + "ypal");
}

TEST(NormalizeText, DisguisedBrandInsideADottedWord) {
  // All-Cyrillic "раураӏ.сом": only the piece before the dot spells a brand.
  const std::string cyr = "\xD1\x80\xD0\xB0\xD1\x83\xD1\x80\xD0\xB0\xD3\x8F";
  const std::string com = "\xD1\x81\xD0\xBE\xD0\xBC";
  // The dotted form stays one word; the brand check uses the piece before the dot, and one script
  // throughout means not mixed.
  const NormalizedText n = normalize_text(cyr + "." + com, NormalizeMode::Plain, "");
  ASSERT_EQ(n.words.size(), 1u);
  EXPECT_TRUE(n.words[0].confusable);
  EXPECT_FALSE(n.words[0].mixed_script);
}

// Punctuation goes from both ends but '-' stays. An all-punctuation input becomes empty, and inner
// dots and non-ASCII letters remain.
TEST(TrimPunctuation, BothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"(hello),", "hello"}, {"'paypal'", "paypal"}, {"-x-", "-x-"},
      {"?!", ""},            {"", ""},               {"[a.b]", "a.b"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(features::trim_punctuation(in), want) << in;
}

TEST(ConfusableLetters, Membership) {
  using features::normalize::is_confusable_letter;
  for (char32_t c : {U'\u00C6', U'\u0430', U'\u0440', U'\u03BF', U'\uFF41', U'\U0001D5BA', U'\U0001EE84'})
    EXPECT_TRUE(is_confusable_letter(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'\u00E9', U'\u00DF', U'\U00016D63'})
    EXPECT_FALSE(is_confusable_letter(c)) << std::hex << static_cast<uint32_t>(c);
  // The set must start with U+00C6.
  EXPECT_EQ(features::normalize::CONFUSABLE_LETTERS.front(), U'\u00C6');
}

}  // namespace
