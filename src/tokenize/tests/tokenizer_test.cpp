/*
 * Checks the layer that turns normalised words into layout tokens, using the
 * one-token-per-character tokenizer from test_tokenizers.h: loading a tokenizer file and checking
 * its special tokens against fixed ids, encoding one word while breaking special-token texts,
 * capped encodes, a character cursor over UTF-8, slicing words out of a normalised text, and
 * encoding a stream under a token budget. Because each character is one token, expected ids are
 * written as plain strings through char_ids and spans are character positions.
 */
#include "tokenize/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tokenize/tests/test_tokenizers.h"

namespace tokenize {
namespace {

using testing::char_id;
using testing::char_ids;
using testing::char_tokenizer;
using testing::char_tokenizer_json;
using testing::char_vocab;
using testing::make_text;

// The cases rewrite one tokenizer.json in turn; failures reading or parsing the file carry the
// "load tokenizer <path>:" prefix, while special-token contract failures have messages of their
// own.
TEST(LoadTokenizer, RefusesFilesThatBreakTheContract) {
  const auto dir = testing::scratch_dir("load");
  auto vocab_with = [](auto edit) {
    nlohmann::json v = char_vocab();
    edit(v);
    return char_tokenizer_json(v).dump();
  };
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // the whole message, or its start when it ends with '*'
  };
  const std::string path_of = (dir / "tokenizer.json").string();
  const std::vector<Case> cases = {
      {"valid", char_tokenizer_json().dump(), ""},
      {"not utf-8", "{\"a\": \"\xff\"}", "load tokenizer " + path_of + ": invalid UTF-8 at byte 7"},
      {"not json", "{", "load tokenizer " + path_of + ": *"},
      {"unknown model", R"({"model": {"type": "Mystery"}})", "load tokenizer " + path_of + ": unsupported model Mystery"},
      {"no mask", vocab_with([](auto& v) { v.erase("[MASK]"); }), "tokenizer lacks special token [MASK]"},
      {"hid at 9", vocab_with([](auto& v) { v["[HID]"] = 9; v["[K:spf]"] = 7; }),
       "tokenizer has [HID] at id 9, the contract fixes 7"},
      {"lowest id wins", vocab_with([](auto& v) { v["[UF:at]"] = 3; v["[MASK]"] = 49; v.erase("[HDR]"); }),
       "tokenizer has [MASK] at id 49, the contract fixes 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::write_file_atomic(dir / "tokenizer.json", c.content).ok());
    auto tok = load_tokenizer(dir / "tokenizer.json");
    if (c.want.empty()) {
      EXPECT_TRUE(tok.ok()) << tok.error().message();
      continue;
    }
    ASSERT_FALSE(tok.ok());
    if (c.want.back() == '*') {
      EXPECT_EQ(tok.error().message().substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1));
    } else {
      EXPECT_EQ(tok.error().message(), c.want);
    }
  }
  // A missing file reports the system's error text followed by its errno, 2 here.
  auto missing = load_tokenizer(dir / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "load tokenizer " + (dir / "absent.json").string() + ": No such file or directory (2)");
}

TEST(EncodeWord, TokenizerFailureAddsNothing) {
  // Without an unknown token in its vocabulary the model cannot encode "é".
  nlohmann::json config = char_tokenizer_json();
  // Pointing unk_token at a name not in the vocabulary leaves "é" unencodable.
  config["model"]["unk_token"] = "<missing>";
  auto broken = Tokenizer::from_json(config.dump());
  ASSERT_TRUE(broken.ok());
  std::vector<LayoutToken> out;
  encode_word(*broken, WordPiece{0, "aé", std::nullopt, {}}, 5, out);
  // The failure drops the whole word: not even the "a" before "é" is appended.
  EXPECT_TRUE(out.empty());
}

TEST(EncodeWord, BreaksSpecialTokenTextsAndMapsSpans) {
  using Span = std::optional<CharSpan>;
  struct Case {
    std::string word;
    std::optional<size_t> start;
    std::optional<char32_t> separator;
    std::string want_text;  // the characters the tokenizer sees
    std::vector<Span> want_spans;
  };
  const std::vector<Case> cases = {
      {"[CLS]", 10, std::nullopt, "[ CLS]",
       {CharSpan{10, 11}, CharSpan{10, 11}, CharSpan{11, 12}, CharSpan{12, 13}, CharSpan{13, 14}, CharSpan{14, 15}}},
      {"[cls]", 0, std::nullopt, "[cls]", {}},
      {"[Cls", 0, std::nullopt, "[Cls", {}},
      {"ab[", 0, std::nullopt, "ab[", {}},
      {"a[K:", 0, std::nullopt, "a[ K:", {}},
      {"a[MAS", 0, std::nullopt, "a[MAS", {}},
      {"[[UF:", 0, std::nullopt, "[[ UF:", {}},
      {"x", 4, U'\n', "\nx", {std::nullopt, CharSpan{4, 5}}},
      {"[B:", std::nullopt, U' ', " [ B:", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<LayoutToken> out;
    // Each token copies the word's three flags and adds a fourth set to 0; stream id 5 and url
    // index 0 pass through unchanged.
    encode_word(char_tokenizer(), WordPiece{c.start, c.word, c.separator, {1, 0, 1}}, 5, out);
    EXPECT_EQ(testing::ids_of(out), char_ids(c.want_text));
    for (const auto& t : out) {
      EXPECT_EQ(t.stream_id, 5);
      EXPECT_EQ(t.url_index, 0);
      EXPECT_EQ(t.token_flags, (std::array<int64_t, 4>{1, 0, 1, 0}));
    }
    if (!c.want_spans.empty()) {
      std::vector<Span> spans;
      for (const auto& t : out) spans.push_back(t.span);
      EXPECT_EQ(spans, c.want_spans);
    }
  }
}

// Spaces and line feeds act only as separators: leading and trailing runs vanish and inner runs
// become one, while a tab stays as a character; the result is cut to at most cap tokens.
TEST(EncodeCapped, CutsAtSpacesAndLineFeedsOnly) {
  struct Case {
    std::string text;
    size_t cap;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"  a\n\n b  ", 10, "a\nb"},
      {"a\tb", 10, "a\tb"},
      {"a  b", 10, "a b"},
      {"", 5, ""},
      {" \n ", 5, ""},
      {"abc", 0, ""},
      {"abc def", 2, "ab"},   // the second word is never encoded
      {"ab cd ef", 3, "ab "},  // the budget is tested between words, then cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_capped(char_tokenizer(), c.text, c.cap), char_ids(c.want_text));
  }
}

// Characters of 1, 2, 3, 4 and 1 bytes start at bytes 0, 1, 3, 6 and 10, with the end at 11;
// targets past the end stop at character 5, byte 11, and seeking back to 0 works from anywhere.
TEST(SeekChars, MovesOneCharacterAtATimeBothWays) {
  const std::string text = "a\u00e9\u20ac\U0001F600b";  // 1, 2, 3, 4 and 1 bytes
  CharCursor cursor{text, 0, 0};
  struct Step {
    size_t target, byte, index;
  };
  for (Step s : {Step{4, 10, 4}, Step{1, 1, 1}, Step{3, 6, 3}, Step{99, 11, 5}, Step{0, 0, 0}, Step{5, 11, 5}}) {
    EXPECT_EQ(seek_chars(cursor, s.target), s.byte) << "target " << s.target;
    EXPECT_EQ(cursor.char_index, s.index);
  }
}

// "é" is two bytes, so the words at characters 0..3, 4..5 and 6..7 sit at other byte offsets; each
// word's separator is the character just before it (none for the first, ' ', then '\n'), and
// word_flags mirror the three booleans.
TEST(NextWord, SeparatorsSlicesAndFlags) {
  features::NormalizedText text;
  text.text = "\u00e9t\u00e9 x\ny";
  text.words = {{0, 3, true, false, false}, {4, 5, false, true, true}, {6, 7, false, false, false}};
  CharCursor cursor{text.text, 0, 0};
  WordPiece w0 = next_word(text, 0, cursor), w1 = next_word(text, 1, cursor), w2 = next_word(text, 2, cursor);
  EXPECT_EQ(w0.word_text, "\u00e9t\u00e9");
  EXPECT_EQ(w0.separator, std::nullopt);
  EXPECT_EQ(w0.word_flags, (std::array<uint8_t, 3>{1, 0, 0}));
  EXPECT_EQ(w1.word_text, "x");
  EXPECT_EQ(w1.separator, U' ');
  EXPECT_EQ(w1.start_char, 4u);
  EXPECT_EQ(w1.word_flags, (std::array<uint8_t, 3>{0, 1, 1}));
  EXPECT_EQ(w2.separator, U'\n');
  // Walking backwards from the end gives the same pieces.
  CharCursor back{text.text, 7, text.text.size()};
  EXPECT_EQ(next_word(text, 2, back).word_text, "y");
  EXPECT_EQ(next_word(text, 0, back).word_text, "\u00e9t\u00e9");

#ifndef NDEBUG
  // Ranges outside the text and indexes beyond the words are programming errors.
  for (features::TextWord bad : {features::TextWord{6, 9}, features::TextWord{5, 4}}) {
    features::NormalizedText broken = text;
    broken.words[2] = bad;
    CharCursor c{broken.text, 0, 0};
    EXPECT_DEATH(next_word(broken, 2, c), ::testing::HasSubstr("Assertion"));
  }
  CharCursor c{text.text, 0, 0};
  EXPECT_DEATH(next_word(text, 3, c), ::testing::HasSubstr("Assertion"));
#endif
}

// A word is started while the count so far is below the budget, then encoded whole: budget 2 stops
// after "ab", budget 3 takes "ab cd" (5 tokens), budget 6 lets "\nef" in for all 8; complete says
// whether every word was reached.
TEST(EncodeStream, BudgetIsTestedBetweenWords) {
  const auto text = make_text({"ab", "cd", "\nef"});
  struct Case {
    size_t budget;
    std::string want_text;
    bool complete;
  };
  for (const auto& c : std::vector<Case>{{0, "", false}, {2, "ab", false}, {3, "ab cd", false},
                                        {6, "ab cd\nef", true}, {100, "ab cd\nef", true}}) {
    SCOPED_TRACE(c.budget);
    StreamTokens s = encode_stream(char_tokenizer(), text, 5, c.budget);
    EXPECT_EQ(testing::ids_of(s.tokens), char_ids(c.want_text));
    EXPECT_EQ(s.complete, c.complete);
  }
  // With no words there is nothing left over, so even budget 0 is complete.
  EXPECT_TRUE(encode_stream(char_tokenizer(), make_text({}), 5, 0).complete);

  StreamTokens all = encode_stream(char_tokenizer(), text, 5, 100);
  ASSERT_EQ(all.tokens.size(), 8u);
  EXPECT_EQ(all.tokens[2].span, std::nullopt);  // the separator
  // Letter tokens keep character spans: "c" is token 3 and character 3, right after the space that
  // is token 2.
  EXPECT_EQ(all.tokens[3].span, (CharSpan{3, 4}));
  EXPECT_EQ(all.tokens[7].span, (CharSpan{7, 8}));
}

}  // namespace
}  // namespace tokenize
