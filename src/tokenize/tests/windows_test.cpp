// Encoding only the first or last tokens of a long text must give exactly the
// tokens of encoding it whole: ids, offsets and spans, with added tokens, byte
// fallbacks, trimmed offsets and multi-piece words falling on the cuts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/text.h"
#include "tokenize/hidden_section.h"
#include "tokenize/layout.h"
#include "tokenize/tests/test_tokenizers.h"
#include "tokenize/tokenizer_json.h"
#include "tokenize/tokenizer_json_pretokenizers.h"

namespace tokenize {
namespace {

using json = nlohmann::json;
using tokenizer_json::Encoding;

// An added-token entry; a normalized token is marked non-special and any other special.
json added(const char* content, bool normalized, bool lstrip = false, bool rstrip = false, bool single_word = false,
           uint32_t id = 0) {
  return {{"id", id},         {"content", content}, {"single_word", single_word}, {"lstrip", lstrip},
          {"rstrip", rstrip}, {"normalized", normalized}, {"special", !normalized}};
}

// Vocabulary entries for each character of `chars`, and "##" continuations.
json char_pieces(const std::string& chars, json vocab, bool continuations) {
  // New ids start at the vocabulary's size, the next free id while ids run 0..n-1 without gaps;
  // each character gets a piece, and with continuations a "##" form, unless already present.
  uint32_t next = static_cast<uint32_t>(vocab.size());
  for (char32_t c : core::text::decode_utf8(chars)) {
    std::string s;
    core::text::append_utf8(s, c);
    if (!vocab.contains(s)) vocab[s] = next++;
    if (continuations && !vocab.contains("##" + s)) vocab["##" + s] = next++;
  }
  return vocab;
}

// BERT-style: lower-casing normaliser with CJK spacing, BERT pre-tokenizer,
// WordPiece, and added tokens with every flag at the places a cut could fall.
json bert_definition() {
  // "ab" and "##bc" give multi-character pieces, so words split into tokens of differing widths,
  // and max_input_chars_per_word 12 makes longer words such as "abcabcabcabcabc" one [UNK]; the
  // added tokens cover lstrip, rstrip, a normalised text with a space inside, and a plain special.
  json vocab = char_pieces("abcdefghijklmnopqrstuvwxyz0123456789@.,!?<>[]:-'中文字", {{"[UNK]", 0}}, true);
  vocab["ab"] = vocab.size();
  vocab["##bc"] = vocab.size();
  json tokens = json::array({added("<mask>", false, true, false, false, 1000), added("[R]", false, false, true, false, 1001),
                             added("hello world", true, false, false, false, 1003),
                             added("[CLS]", false, false, false, false, 1004)});
  return {{"added_tokens", tokens},
          {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"max_input_chars_per_word", 12}, {"vocab", vocab}}}};
}

// BPE with byte fallback: CJK characters become three byte tokens with one offset.
json byte_fallback_definition() {
  // Space is a piece, and 256 "<0x..>" tokens follow, so a character outside the vocabulary
  // becomes one token per UTF-8 byte; the merges "a b" then "ab c" build "abc", and NFKC folds
  // fullwidth letters to ASCII before lowercasing.
  json vocab = char_pieces("abcxyz0123456789.,!?@ ", {{"<unk>", 0}}, false);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = vocab.size();
  }
  vocab["ab"] = vocab.size();
  vocab["abc"] = vocab.size();
  return {{"normalizer", {{"type", "Sequence"}, {"normalizers", json::array({{{"type", "NFKC"}}, {{"type", "Lowercase"}}})}}},
          {"pre_tokenizer",
           {{"type", "Sequence"},
            {"pretokenizers", json::array({{{"type", "WhitespaceSplit"}},
                                           {{"type", "Punctuation"}, {"behavior", "MergedWithPrevious"}},
                                           {{"type", "Digits"}, {"individual_digits", false}}})}}},
          {"model",
           {{"type", "BPE"}, {"unk_token", "<unk>"}, {"byte_fallback", true}, {"vocab", vocab},
            {"merges", json::array({"a b", "ab c"})}}}};
}

// Byte-level BPE with trimmed offsets: leading spaces are cut off token offsets,
// except on the text's first token. Without capitals, those give no token at all.
json byte_level_definition(bool capitals = true) {
  // Each byte's ByteLevel character maps to the byte value as its id, so without capitals 'A'..'Z'
  // have no entry; the merges build the mapped space followed by "a" (256) and "'s" (257).
  json vocab = json::object();
  for (int b = 0; b < 256; ++b) {
    if (!capitals && b >= 'A' && b <= 'Z') continue;
    std::string s;
    core::text::append_utf8(s, tokenizer_json::byte_char(static_cast<unsigned char>(b)));
    vocab[s] = b;
  }
  std::string space_a;
  core::text::append_utf8(space_a, tokenizer_json::byte_char(' '));
  space_a += "a";
  vocab[space_a] = 256;
  vocab["'s"] = 257;
  return {{"added_tokens", json::array({added("<|end|>", false, false, false, false, 300)})},
          {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
          {"post_processor", {{"type", "ByteLevel"}, {"trim_offsets", true}, {"add_prefix_space", true}}},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array({json::array({space_a.substr(0, 2), "a"}), "' s"})}}}};
}

// Metaspace that prepends only at the text's start, then punctuation merged into
// the word after it.
json metaspace_definition() {
  json vocab = char_pieces("abc.,!\u2581", {{"<unk>", 0}}, false);
  vocab["\u2581a"] = vocab.size();
  vocab[".b"] = vocab.size();
  return {{"normalizer", {{"type", "Lowercase"}}},
          {"pre_tokenizer",
           {{"type", "Sequence"},
            {"pretokenizers", json::array({{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "first"}, {"split", true}},
                                           {{"type", "Punctuation"}, {"behavior", "MergedWithNext"}}})}}},
          {"model", {{"type", "WordLevel"}, {"unk_token", "<unk>"}, {"vocab", vocab}}}};
}

// Whole units are appended until the length reaches bytes, so the text ends on a unit boundary and
// may run up to one unit less a byte past the target.
std::string repeat_to(const std::string& unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// The first n ids and offsets of a whole encode, with n clamped to its length so SIZE_MAX keeps
// everything.
Encoding first_of(const Encoding& e, size_t n) {
  n = std::min(n, e.ids.size());
  return {{e.ids.begin(), e.ids.begin() + static_cast<ptrdiff_t>(n)},
          {e.offsets.begin(), e.offsets.begin() + static_cast<ptrdiff_t>(n)}};
}

// The last n ids and offsets, clamped the same way.
Encoding last_of(const Encoding& e, size_t n) {
  n = std::min(n, e.ids.size());
  return {{e.ids.end() - static_cast<ptrdiff_t>(n), e.ids.end()},
          {e.offsets.end() - static_cast<ptrdiff_t>(n), e.offsets.end()}};
}

// Each definition encodes a text of at least 5000 bytes; for every count and window, encode_head
// and encode_tail must equal the first and last count tokens of the whole encode, offsets
// included.
TEST(EncodeWindows, FirstAndLastTokensAreTheWholeEncodes) {
  struct Case {
    const char* name;
    json definition;
    std::string unit;  // repeated into a long text
    std::string start = "";
  };
  const Case cases[] = {
      {"bert", bert_definition(),
       "Ab@c.d <mask> x[R] y cat,cat Hello World abcabcabcabcabc 中文字 [CLS]x 12.5! caT's x<mask>[R]:abc "},
      {"bert without spaces", bert_definition(), "ab@c.中文<mask>[R]cat.HELLO WORLD.abcdefghijklmnop.[CLS]"},
      {"byte fallback", byte_fallback_definition(), "abc 中x!!ab,,c 12ab34 ＡＢＣ @@ x.y. "},
      {"byte level", byte_level_definition(), "a's  aa<|end|> b!?a 中 x'y  12a\n\n z's"},
      // The first token comes after a cut, from a window that is not the first.
      {"byte level after text without tokens", byte_level_definition(false), " a's b.", "QQQQ"},
      {"metaspace", metaspace_definition(), "a.b c,,a .b!a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tok = tokenizer_json::Tokenizer::from_json(c.definition.dump());
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    const std::string text = c.start + repeat_to(c.unit, 5000);
    size_t cuts = 0;
    // Counts the positions where cuts_at allows a split; below 100 the windows would hardly ever
    // fall on a cut.
    for (size_t pos = 1; pos < text.size(); ++pos) cuts += tok->cuts_at(text, pos);
    EXPECT_GT(cuts, 100u) << "the text must be cut for the windows to be tested";
    auto whole = tok->encode(text);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    for (size_t count : {size_t{1}, size_t{2}, size_t{7}, size_t{60}, size_t{506}, SIZE_MAX}) {
      for (size_t window : {size_t{0}, size_t{1}, size_t{64}}) {
        SCOPED_TRACE("count " + std::to_string(count) + " window " + std::to_string(window));
        auto head = tok->encode_head(text, count, window);
        auto tail = tok->encode_tail(text, count, window);
        ASSERT_TRUE(head.ok() && tail.ok());
        const Encoding want_head = first_of(*whole, count), want_tail = last_of(*whole, count);
        EXPECT_EQ(head->ids, want_head.ids);
        EXPECT_EQ(head->offsets, want_head.offsets);
        EXPECT_EQ(tail->ids, want_tail.ids);
        EXPECT_EQ(tail->offsets, want_tail.offsets);
      }
    }
  }
}

// cuts_at must say no wherever a step depends on text on both sides of the position: inside a word
// or added token, beside strip or single-word tokens, after a combining mark, under Strip or
// composing NFC, with a regex Split or truncation; punctuation, CJK and a plain letter after "="
// still allow a cut.
TEST(EncodeWindows, NoCutWhereAStepLooksAcrossIt) {
  struct Case {
    const char* name;
    json edit;  // merged into the BERT definition
    const char* text;
    size_t pos;
    bool cut;
  };
  const Case cases[] = {
      {"punctuation starts a piece", json::object(), "ab@cd", 2, true},
      {"inside a word", json::object(), "ab@cd", 1, false},
      {"before an lstrip token, after a space", json::object(), "ab <mask>", 3, false},
      {"after an rstrip token, before a space", json::object(), "[R] ab", 3, false},
      {"inside an added token", json::object(), "x[CLS]", 5, false},
      {"between CJK characters", {{"added_tokens", json::array()}}, "中文", 3, true},
      {"CJK spaced beside a token with a space", json::object(), "中文", 3, false},
      {"beside a word character with a single-word token",
       {{"added_tokens", json::array({added("cat", false, false, false, true, 1002)})}}, "ab@cd", 2, false},
      {"between punctuation with a single-word token",
       {{"added_tokens", json::array({added("cat", false, false, false, true, 1002)})}}, "ab@.cd", 3, true},
      {"a letter after an accent", json::object(), "e\xcc\x81" "a.", 3, false},
      {"strip normaliser", {{"normalizer", {{"type", "Strip"}}}}, "ab@cd", 2, false},
      // NFC makes "=" and the combining overlay one symbol, which is no punctuation.
      {"punctuation composed with the mark after it", {{"normalizer", {{"type", "NFC"}}}}, "a=\u0338b", 1, false},
      {"punctuation before a plain letter", {{"normalizer", {{"type", "NFC"}}}}, "a=b", 1, true},
      {"regex split first", {{"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "@"}}}, {"behavior", "Isolated"}}}},
       "ab@cd", 2, false},
      {"truncation", {{"truncation", {{"max_length", 3}, {"direction", "Right"}}}}, "ab@cd", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json definition = bert_definition();
    // update replaces top-level keys whole, so an edit swaps out the entire added_tokens,
    // normalizer, pre_tokenizer or truncation entry of the BERT definition.
    definition.update(c.edit);
    auto tok = tokenizer_json::Tokenizer::from_json(definition.dump());
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    EXPECT_EQ(tok->cuts_at(c.text, c.pos), c.cut);
  }
}

// A WordPiece tokenizer that cuts at punctuation and CJK, with the special tokens.
const Tokenizer& wordpiece() {
  // Built once: the special tokens at their contract ids, "[UNK]" right after them, then
  // characters with "##" forms; it starts from the character tokenizer's definition to keep its
  // added tokens, then swaps in the BERT normaliser, pre-tokenizer and a WordPiece model.
  static const Tokenizer tok = [] {
    json vocab = json::object();
    for (size_t i = 0; i < SPECIAL_TOKENS.size(); ++i) vocab[std::string(SPECIAL_TOKENS[i])] = i;
    vocab["[UNK]"] = SPECIAL_TOKENS.size();
    vocab = char_pieces("abcdefghijklmnopqrstuvwxyz0123456789@.,:[]中文", vocab, true);
    json definition = testing::char_tokenizer_json(vocab);
    definition["normalizer"] = {{"type", "BertNormalizer"}, {"lowercase", true}};
    definition["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
    definition["model"] = {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}};
    auto t = Tokenizer::from_json(definition.dump());
    if (!t) throw std::runtime_error(t.error().message());
    return std::move(*t);
  }();
  return tok;
}

// One long word of punctuation-split pieces, CJK, and special-token texts that
// get a space inserted, some of them where a window may end.
std::string long_word(size_t bytes) { return repeat_to("ab@c.[CLS]中文[K:x]d,ef:", bytes); }

// testing::make_text for words beyond ASCII: positions count characters.
features::NormalizedText text_of(const std::vector<std::string>& words) {
  // make_text counts bytes; this recomputes each word's start and end in characters with
  // scalar_count, removing the dropped leading '\n' from paragraph words and adding one position
  // per separator, while the text itself is unchanged.
  features::NormalizedText t = testing::make_text(words);
  size_t pos = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool paragraph = !words[i].empty() && words[i][0] == '\n';
    if (i > 0) ++pos;
    t.words[i].start = pos;
    pos += core::text::scalar_count(words[i]) - (paragraph ? 1 : 0);
    t.words[i].end = pos;
  }
  return t;
}

// Tokens in the half-open range from..to.
std::vector<LayoutToken> slice(const std::vector<LayoutToken>& v, size_t from, size_t to) {
  return {v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to)};
}

// Compares id, span and flags only; stream id and url index are not checked.
void expect_same_tokens(const std::vector<LayoutToken>& got, const std::vector<LayoutToken>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].token_id, want[i].token_id) << "token " << i;
    EXPECT_EQ(got[i].span, want[i].span) << "token " << i;
    EXPECT_EQ(got[i].token_flags, want[i].token_flags) << "token " << i;
  }
}

// For a word of at least 20000 bytes, with and without a separator, encode_word_head and
// encode_word_tail must give exactly the first and last limit tokens of the whole word; head
// returns true just when the limit is below the word's token count.
TEST(EncodeWordEnds, HeadAndTailAreTheWholeWordsEnds) {
  const std::string word = long_word(20000);
  for (std::optional<char32_t> separator : {std::optional<char32_t>(), std::optional<char32_t>(U'\n')}) {
    const WordPiece piece{7, word, separator, {1, 0, 1}};
    std::vector<LayoutToken> whole;
    encode_word(wordpiece(), piece, SECTION_BODY, whole);
    ASSERT_GT(whole.size(), 5000u);
    // Limits include 0, small values, the exact token count and one past it, where head must
    // report nothing left over.
    for (size_t limit : {size_t{0}, size_t{1}, size_t{60}, size_t{507}, whole.size(), whole.size() + 1}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      std::vector<LayoutToken> head, tail;
      EXPECT_EQ(encode_word_head(wordpiece(), piece, SECTION_BODY, limit, head), limit < whole.size());
      encode_word_tail(wordpiece(), piece, SECTION_BODY, limit, tail);
      const size_t n = std::min(limit, whole.size());
      expect_same_tokens(head, slice(whole, 0, n));
      expect_same_tokens(tail, slice(whole, whole.size() - n, whole.size()));
    }
  }
}

// encode_stream_head must give the first keep tokens of the unlimited encode; complete is true
// only when no later word yields a token, so trailing words that normalise to nothing still count
// as complete but a real word after them does not.
TEST(EncodeStreamHead, FirstTokensOfTheWholeStream) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    size_t keep;
    bool complete;
  };
  const std::string control(3, '\x01');  // normalised away: no tokens
  const Case cases[] = {
      {"long word", {"x", long_word(30000), "y"}, 506, false},
      {"fits exactly", {"ab", "c"}, 3, true},
      {"one over", {"ab", "cd"}, 3, false},
      {"only empty words after the cut", {"ab", "c", control, control}, 3, true},
      {"a token after empty words", {"ab", "c", control, "d"}, 3, false},
      {"keep nothing", {"ab"}, 0, false},
      {"no words", {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = text_of(c.words);
    const auto all = encode_stream(wordpiece(), text, SECTION_BODY, SIZE_MAX).tokens;
    const StreamTokens got = encode_stream_head(wordpiece(), text, SECTION_BODY, c.keep);
    EXPECT_EQ(got.complete, c.complete);
    expect_same_tokens(got.tokens, slice(all, 0, std::min(c.keep, all.size())));
  }
}

// Minimal message features: authentication results set to unknown and body and hidden texts with
// character positions; every other field keeps its default.
features::MessageFeatures message_with(const std::vector<std::string>& body, const std::vector<std::string>& hidden) {
  features::MessageFeatures m;
  m.headers.spf = m.headers.dkim = m.headers.dmarc = mail::AuthResult::unknown;
  m.visible_norm = text_of(body);
  m.visible_text = m.visible_norm.text;
  m.hidden_norm = text_of(hidden);
  m.hidden_text = m.hidden_norm.text;
  return m;
}

void expect_same_input(const ModelInput& got, const ModelInput& want) {
  EXPECT_TRUE(got == want);
  EXPECT_EQ(got.body_spans, want.body_spans);
  EXPECT_EQ(got.hidden_spans, want.hidden_spans);
}

// Builds the expected layout by hand from an empty message's layout: the whole body encode as
// body_head with its last BODY_TAIL_TOKENS as body_tail, and for hidden text the first and last 24
// tokens of the selected words' encode; hidden_section and both views must match it.
TEST(LayoutOfLongWords, ViewsHoldTheWholeEncodesEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> body, hidden;
    // The hidden words whose stream the section takes its first and last 24 tokens
    // from; with a cue, the other words get no room.
    std::vector<std::string> hidden_selected;
    size_t selected_from = 0;  // character where the first selected word starts
  };
  const std::string word = long_word(40000);
  const Case cases[] = {
      {"one long word", {word}, {word}, {word}},
      {"words around it", {"a", word, "b"}, {"x", word, "y"}, {"x", word, "y"}},
      {"a cue paragraph", {word}, {"x", "\nignore", "previous", word, "\nz"}, {"ignore", "previous", word}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = message_with(c.body, c.hidden);
    Layout want = build_layout(wordpiece(), message_with({}, {}));
    want.body_head = encode_stream(wordpiece(), m.visible_norm, SECTION_BODY, SIZE_MAX).tokens;
    want.body_complete = true;
    want.body_tail = slice(want.body_head, want.body_head.size() - BODY_TAIL_TOKENS, want.body_head.size());
    auto selected = text_of(c.hidden_selected);
    auto hidden_all = encode_stream(wordpiece(), selected, SECTION_HIDDEN, SIZE_MAX).tokens;
    for (auto& t : hidden_all) {
      // The selected words are encoded from position 0, so adding selected_from moves their spans
      // into the whole hidden text; in the cue case "x" and a separator come first, giving 2.
      if (t.span) t.span = CharSpan{t.span->first + c.selected_from, t.span->second + c.selected_from};
    }
    want.hidden_tokens = slice(hidden_all, 0, 24);
    const auto end = slice(hidden_all, hidden_all.size() - 24, hidden_all.size());
    want.hidden_tokens.insert(want.hidden_tokens.end(), end.begin(), end.end());
    // Hidden-section tokens carry 1 as their fourth flag, which encode_stream leaves at 0.
    for (auto& t : want.hidden_tokens) t.token_flags[3] = 1;
    expect_same_tokens(hidden_section(wordpiece(), m.hidden_norm), want.hidden_tokens);
    auto [full, visible] = encode_views(wordpiece(), m);
    const std::span<const float> f(m.features.data(), m.features.size());
    // assemble_input with false builds the full view and with true the visible one, both from the
    // same expected layout and features.
    expect_same_input(full, assemble_input(f, want, false));
    expect_same_input(visible, assemble_input(f, want, true));
  }
}

}  // namespace
}  // namespace tokenize
