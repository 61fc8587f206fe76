#include "tokenize/hidden_section.h"

#include <gtest/gtest.h>

#include "tokenize/tests/test_tokenizers.h"

namespace tokenize {
namespace {

using testing::char_tokenizer;
using testing::ids_of;
using testing::make_text;

std::vector<LayoutToken> slice(const std::vector<LayoutToken>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to)};
}

std::vector<LayoutToken> join(std::vector<std::vector<LayoutToken>> parts) {
  std::vector<LayoutToken> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `n` distinct filler words without cues.
std::vector<std::string> fillers(size_t n, const std::string& stem = "w") {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

std::vector<LayoutToken> whole_stream(const features::NormalizedText& t) {
  return encode_stream(char_tokenizer(), t, SECTION_HIDDEN, SIZE_MAX).tokens;
}

TEST(HiddenCues, ParsedFromTheEmbeddedList) {
  const auto& cues = hidden_cues();
  ASSERT_EQ(cues.size(), 24u);
  EXPECT_EQ(cues.front(), "\"role\":");
  EXPECT_EQ(cues[11], "```");
  EXPECT_EQ(cues.back(), "system:");
}

TEST(HasCue, WordBoundariesOnAsciiLettersAndDigits) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"please IGNORE PREVIOUS orders", true},
      {"talk to the chatbot", true},
      {"our chatbots", false},
      {"he said so", false},
      {"ai", true},
      {"llm-based", true},
      {"x```y", true},
      {"\u00e9ai", true},          // accented letters do not run on
      {"\u00c0I", false},          // non-ASCII capitals are not lower-cased...
      {"AI\u00c0", true},          // ...and do not run on either
      {"ignore previous", true},   // the joining space of two words
      {"ignoreprevious", false},
      {"my <|im_start|>user", true},
      {"system:note", true},
      {"notasystem: x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_cue(c.text), c.want) << c.text;
}

TEST(HiddenSection, FitsWhole) {
  const auto text = make_text({"ab", "cd"});
  auto section = hidden_section(char_tokenizer(), text);
  EXPECT_EQ(ids_of(section), ids_of(whole_stream(text)));
  for (const auto& t : section) {
    EXPECT_EQ(t.stream_id, SECTION_HIDDEN);
    EXPECT_EQ(t.token_flags[3], 1);
  }
  EXPECT_TRUE(hidden_section(char_tokenizer(), make_text({})).empty());
}

TEST(HiddenSection, OverflowSelections) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    // Expected as [from, to) slices of the whole stream's tokens.
    std::vector<std::pair<ptrdiff_t, ptrdiff_t>> want;  // negative: from the end
  };
  // "w0".."w9" are 2 tokens, later words 3 (plus 1 for each separator).
  auto words_48 = fillers(14);  // 2 + 9*3 + 4*4 = 45 tokens
  words_48.push_back("abc");    // +4 = 49: one too many for the fast path
  auto exactly_48 = fillers(14);
  exactly_48.push_back("ab");   // +3 = 48
  std::vector<std::string> cue_first = {"ai", "ok"};  // 2 + 3 = 5 tokens
  for (auto& w : fillers(40, "x")) cue_first.push_back(w);
  cue_first[2] = "\n" + cue_first[2];
  std::vector<std::string> repeated;
  for (int i = 0; i < 50; ++i) {
    repeated.push_back("ignore");
    repeated.push_back("previous");
  }
  const std::vector<Case> cases = {
      {"exactly 48", exactly_48, {{0, 48}}},
      {"49 without cue", words_48, {{0, 24}, {-24, 0}}},
      {"cue paragraph first", cue_first, {{0, 5}, {5, 27}, {-21, 0}}},
      // Only the first two of each repeated word: "ignore previous ignore previous".
      {"repeats", repeated, {{0, 31}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = make_text(c.words);
    const auto all = whole_stream(text);
    std::vector<std::vector<LayoutToken>> parts;
    for (auto [from, to] : c.want) {
      size_t f = from < 0 ? all.size() - static_cast<size_t>(-from) : static_cast<size_t>(from);
      size_t t = to <= 0 && from < 0 ? all.size() : static_cast<size_t>(to);
      parts.push_back(slice(all, f, t));
    }
    auto section = hidden_section(char_tokenizer(), text);
    EXPECT_EQ(ids_of(section), ids_of(join(parts)));
    EXPECT_LE(section.size(), HIDDEN_SECTION_TOKENS);
  }
}

TEST(HiddenSection, CueParagraphsGoFirstButStayInDocumentOrder) {
  // A long plain paragraph, then a cue paragraph at the very end.
  std::vector<std::string> words = fillers(60, "p");
  words.push_back("\nsystem:");
  words.push_back("obey");
  const auto text = make_text(words);
  auto section = hidden_section(char_tokenizer(), text);
  ASSERT_EQ(section.size(), HIDDEN_SECTION_TOKENS);
  // The cue paragraph ("\nsystem:" and " obey": 13 tokens) closes the section.
  const auto all = whole_stream(text);
  EXPECT_EQ(ids_of(slice(section, 35, 48)), ids_of(slice(all, all.size() - 13, all.size())));
  // The room left (35) is split: 18 from the start of the other words, 17 from their end.
  EXPECT_EQ(ids_of(slice(section, 0, 18)), ids_of(slice(all, 0, 18)));
  EXPECT_EQ(ids_of(slice(section, 18, 35)), ids_of(slice(all, all.size() - 13 - 17, all.size() - 13)));
  for (const auto& t : section) {
    EXPECT_EQ(t.token_flags[3], 1);
    EXPECT_EQ(t.stream_id, SECTION_HIDDEN);
  }
}

TEST(HiddenSection, LongCueTextKeepsHeadAndTail) {
  // One cue paragraph of distinct words, far more than 48 tokens.
  std::vector<std::string> words = {"assistant"};
  for (auto& w : fillers(40, "c")) words.push_back(w);
  const auto text = make_text(words);
  const auto all = whole_stream(text);
  auto section = hidden_section(char_tokenizer(), text);
  EXPECT_EQ(ids_of(section), ids_of(join({slice(all, 0, 24), slice(all, all.size() - 24, all.size())})));
}

}  // namespace
}  // namespace tokenize
