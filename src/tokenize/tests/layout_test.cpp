/*
 * Tests the layout builder and the two-view encoder with the character test tokenizer, where each
 * character is one token and joined words get a space token between them. Header values become
 * special tokens, and the bucket table pins where each bucket starts. Every section stops at its
 * budget, and an overflowing body keeps its first and last tokens. The full and visible views
 * differ only by the hidden tokens. ModelInput equality ignores spans and compares features by bit
 * pattern.
 */
#include "tokenize/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tokenize/tests/test_tokenizers.h"

namespace tokenize {
namespace {

using testing::char_ids;
using testing::char_tokenizer;
using testing::ids_of;
using testing::make_text;

// special_id aborts on any text outside the table, so a mistyped token name here aborts the run
// rather than failing one test.
uint32_t sid(std::string_view text) { return special_id(text); }

// Only the three auth results are set; the empty-message test expects every other default field to
// give bucket 0, flag 0 or an empty value.
features::MessageFeatures empty_message() {
  features::MessageFeatures m;
  m.headers.spf = m.headers.dkim = m.headers.dmarc = mail::AuthResult::unknown;
  return m;
}

std::vector<int64_t> real_ids(const ModelInput& in) {
  std::vector<int64_t> out;
  // Stops at the first mask 0, so it relies on the real tokens forming a prefix with only padding
  // after it.
  for (size_t i = 0; i < in.input_ids.size() && in.attention_mask[i] == 1; ++i) out.push_back(in.input_ids[i]);
  return out;
}

// Ids of the real tokens of one section of an input.
std::vector<int64_t> section_ids(const ModelInput& in, int64_t section) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < in.input_ids.size(); ++i) {
    // Section markers such as [HID] and [BODY] carry their section's id, so they are collected
    // too, as the expectations below show.
    if (in.attention_mask[i] == 1 && in.stream_ids[i] == section) out.push_back(in.input_ids[i]);
  }
  return out;
}

TEST(LayoutValues, TokensAndBuckets) {
  struct Auth {
    const char* text;
    const char* token;
  };
  // "PASS", "" and "bogus" all give [A:unknown]: matching is exact and case-sensitive.
  for (Auth a : {Auth{"pass", "[A:pass]"}, Auth{"permerror", "[A:permerror]"}, Auth{"unknown", "[A:unknown]"},
                 Auth{"PASS", "[A:unknown]"}, Auth{"", "[A:unknown]"}, Auth{"bogus", "[A:unknown]"}}) {
    EXPECT_EQ(auth_token(a.text), sid(a.token)) << a.text;
  }
  EXPECT_EQ(flag_token(true), sid("[F:1]"));
  EXPECT_EQ(flag_token(false), sid("[F:0]"));
  EXPECT_EQ(bucket_token(0), sid("[B:0]"));
  EXPECT_EQ(bucket_token(7), sid("[B:7]"));

  struct Bucket {
    unsigned got, want;
  };
  // Neighbouring rows mark bucket edges, for example sizes 999 and 1000 or 99,999 and 100,000.
  // Skew depends on sign as well as size: -1 goes to bucket 1 and 3 to bucket 2. INT32_MIN must
  // land in the top bucket, not wrap into a low one.
  const Bucket buckets[] = {
      {hop_bucket(0), 0},          {hop_bucket(3), 3},         {hop_bucket(5), 4},
      {hop_bucket(8), 5},          {hop_bucket(12), 6},        {hop_bucket(13), 7},
      {skew_bucket(0), 0},         {skew_bucket(-1), 1},       {skew_bucket(3), 2},
      {skew_bucket(-5), 3},        {skew_bucket(5), 3},        {skew_bucket(24), 4},
      {skew_bucket(48), 5},        {skew_bucket(-49), 6},      {skew_bucket(73), 7},
      {skew_bucket(INT32_MIN), 7}, {address_bucket(2), 2},     {address_bucket(5), 3},
      {address_bucket(10), 4},     {address_bucket(25), 5},    {address_bucket(100), 6},
      {address_bucket(101), 7},    {size_bucket(999), 0},      {size_bucket(1000), 1},
      {size_bucket(99'999), 2},    {size_bucket(100'000), 3},  {size_bucket(9'999'999), 4},
      {size_bucket(10'000'000), 5},
  };
  // The values are computed, so the row number is the only label a failure has.
  for (size_t i = 0; i < std::size(buckets); ++i) EXPECT_EQ(buckets[i].got, buckets[i].want) << "row " << i;
}

TEST(Layout, EmptyMessageHas32RealTokens) {
  auto [full, visible] = encode_views(char_tokenizer(), empty_message());
  std::vector<int64_t> want;
  // 32 = [CLS] + [HDR] + nine keys with a value token each (18) + seven text keys whose empty
  // values add nothing + [ATT], [URL], [HID], [BODY] + [SEP].
  for (const char* t : {"[CLS]", "[HDR]", "[K:spf]", "[A:unknown]", "[K:dkim]", "[A:unknown]", "[K:dmarc]",
                        "[A:unknown]", "[K:hop_count]", "[B:0]", "[K:date_skew]", "[B:0]", "[K:to_count]", "[B:0]",
                        "[K:list_unsubscribe]", "[F:0]", "[K:first_contact]", "[F:0]", "[K:name_seen_other_domain]",
                        "[F:0]", "[K:from_domain]", "[K:reply_to_domain]", "[K:return_path_domain]",
                        "[K:sender_domain]", "[K:message_id_domain]", "[K:from_name]", "[K:subject]", "[ATT]",
                        "[URL]", "[HID]", "[BODY]", "[SEP]"}) {
    want.push_back(sid(t));
  }
  EXPECT_EQ(real_ids(full), want);
  ASSERT_EQ(full.input_ids.size(), MAX_TOKENS);
  ASSERT_EQ(full.token_flags.size(), MAX_TOKENS * TOKEN_FLAG_COUNT);
  // [SEP] sits at 31, so slot 32 is the first pad.
  EXPECT_EQ(full.input_ids[32], sid("[PAD]"));
  EXPECT_EQ(full.input_ids.back(), sid("[PAD]"));
  // The [HDR] and [BODY] markers carry their section's id, while [SEP] gets SECTION_NONE.
  EXPECT_EQ(full.stream_ids[1], SECTION_HEADER);
  EXPECT_EQ(full.stream_ids[31], SECTION_NONE);
  EXPECT_EQ(full.stream_ids[30], SECTION_BODY);
  EXPECT_EQ(full.structural_features.size(), features::FEATURE_COUNT);
  // The hidden section is empty, so the two views must compare equal.
  EXPECT_TRUE(full == visible);
}

TEST(Layout, HeaderValuesAndCaps) {
  auto m = empty_message();
  m.headers.spf = mail::AuthResult::pass;
  m.headers.hop_count = 13;
  m.headers.to_count = 101;
  m.headers.has_list_unsubscribe = true;
  // 0.5 gives [F:1] and 0.49 gives [F:0].
  m.features[features::feature::first_contact] = 0.5f;
  m.features[features::feature::name_seen_other_domain] = 0.49f;
  m.headers.from_domain = "example.com";
  m.headers.subject = std::string(200, 's');
  Layout layout = build_layout(char_tokenizer(), m);
  // header_tokens holds no [HDR]: ids[0] is [K:spf], its value is at 1, and each later key follows
  // its value.
  auto ids = ids_of(layout.header_tokens);
  ASSERT_EQ(ids.size(), HEADER_TOKENS);
  EXPECT_EQ(ids[1], sid("[A:pass]"));
  // Hop count 13 (at 7) and to_count 101 (at 11) both land in the top bucket.
  EXPECT_EQ(ids[7], sid("[B:7]"));
  EXPECT_EQ(ids[11], sid("[B:7]"));
  EXPECT_EQ(ids[13], sid("[F:1]"));
  EXPECT_EQ(ids[15], sid("[F:1]"));
  EXPECT_EQ(ids[17], sid("[F:0]"));
  // "example.com" is one word: its first five characters.
  EXPECT_EQ(std::vector<uint32_t>(ids.begin() + 19, ids.begin() + 24), char_ids("examp"));
  // The subject comes last and loses its end to the 64-token cap.
  EXPECT_EQ(ids[29], sid("[K:subject]"));
  // The subject's key is at 29, so only 34 of its 200 characters fit, in slots 30 to 63.
  EXPECT_EQ(ids.back(), testing::char_id('s'));
  for (const auto& t : layout.header_tokens) EXPECT_EQ(t.stream_id, SECTION_HEADER);
}

TEST(Layout, AttachmentsStopAtTheBudget) {
  auto m = empty_message();
  for (const char* name : {"aaaaaaaaa", "bbbbbbbbb", "ccccccccc"}) {  // bucket + 9 characters = 10 tokens
    features::attachments::AttachmentFeatures a;
    a.filename = name;
    a.size = 999;
    m.attachments.push_back(a);
  }
  m.attachments[1].flags = {features::attachments::AttachmentFlag::Exec, features::attachments::AttachmentFlag::DoubleExt};
  // This size gives [B:5], the bucket shown in the expected tokens below.
  m.attachments[1].size = 10'000'000;
  Layout layout = build_layout(char_tokenizer(), m);
  std::vector<uint32_t> want = {sid("[B:0]")};
  for (uint32_t id : char_ids("aaaaaaaaa")) want.push_back(id);
  // The flags come out in table order, double_ext before exec, even though they were set the other
  // way round, and they come before the size bucket.
  for (const char* t : {"[AF:double_ext]", "[AF:exec]", "[B:5]"}) want.push_back(sid(t));
  // 10 + 3 + 3 = 16 fills the budget: the second name keeps three characters and the third
  // attachment gets no tokens.
  for (uint32_t id : char_ids("bbb")) want.push_back(id);
  EXPECT_EQ(ids_of(layout.attachment_tokens), want);
}

TEST(Layout, UrlsFlagsIndexesAndLinkText) {
  auto m = empty_message();
  for (int i = 0; i < 7; ++i) {
    features::url::UrlFeatures u;
    u.host = "h" + std::to_string(i);
    m.urls.push_back(u);
  }
  auto& first = m.urls[0];
  first.flags = {features::url::UrlFlag::HostIsIp, features::url::UrlFlag::DisplayHrefMismatch, features::url::UrlFlag::TldRisk};
  // A brand distance of 0 gives [UF:brand], while a sender distance of 3 gives no [UF:sender].
  first.brand_lookalike = 0;
  first.sender_lookalike = 3;  // too far to count
  first.path = "/ab/cd";
  first.display_text = "go";
  m.urls[1].brand_lookalike = -1;

  Layout layout = build_layout(char_tokenizer(), m);
  std::vector<uint32_t> want;
  for (const char* t : {"[UF:ip]", "[UF:mismatch]", "[UF:brand]", "[UF:tld]"}) want.push_back(sid(t));
  for (uint32_t id : char_ids("h0/ab")) want.push_back(id);
  for (uint32_t id : char_ids("go")) want.push_back(id);
  std::vector<uint32_t> got;
  std::vector<int64_t> link_flags, indexes;
  for (const auto& t : layout.url_tokens) {
    // The first URL has url_index 1, so the indexes count from 1.
    if (t.url_index == 1) got.push_back(t.token_id), link_flags.push_back(t.token_flags[2]);
    indexes.push_back(t.url_index);
    EXPECT_EQ(t.stream_id, SECTION_URLS);
  }
  EXPECT_EQ(got, want);
  // Flag 2 is set only on the two link-text tokens, the last 2 of the first URL's 11.
  EXPECT_EQ(link_flags, (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(indexes.back(), 6);  // the seventh URL is left out
  // 11 tokens for the first URL plus two host characters for each of the other five, which get no
  // flag tokens; the -1 set on the second URL adds no brand flag.
  EXPECT_EQ(layout.url_tokens.size(), 11u + 5 * 2);
}

TEST(Layout, LongBodyKeepsItsStartAndEnd) {
  auto m = empty_message();
  std::vector<std::string> words;
  for (int i = 0; i < 250; ++i) words.push_back("abc");  // 3 + 249*4 = 999 tokens
  words.push_back("z");  // +2 = 1001
  m.visible_norm = make_text(words);
  m.visible_text = m.visible_norm.text;
  const auto all = encode_stream(char_tokenizer(), m.visible_norm, SECTION_BODY, SIZE_MAX).tokens;
  ASSERT_EQ(all.size(), 1001u);

  auto [full, visible] = encode_views(char_tokenizer(), m);
  auto body = section_ids(full, SECTION_BODY);
  // [CLS], 26 header tokens, [ATT], [URL], [HID], [BODY] and [SEP] take 32 slots and leave 480 for
  // body text. The tail keeps its full 60, and the head gets the other 420.
  ASSERT_EQ(body.size(), 1u + 420 + 60);  // the marker, then B = 505 - 25 = 480 tokens
  std::vector<int64_t> want = {sid("[BODY]")};
  for (size_t i = 0; i < 420; ++i) want.push_back(all[i].token_id);
  for (size_t i = all.size() - 60; i < all.size(); ++i) want.push_back(all[i].token_id);
  EXPECT_EQ(body, want);
  EXPECT_EQ(real_ids(full).size(), 512u);
  // Spans of body tokens point into the visible text.
  const size_t last = 511 - 1;
  EXPECT_EQ(full.body_spans[last], all.back().span);
  // The span lists follow the slots, and a body slot has no hidden span.
  EXPECT_FALSE(full.hidden_spans[last].has_value());
}

TEST(Layout, ViewsDifferByTheHiddenSection) {
  auto m = empty_message();
  m.visible_norm = make_text({"hi"});
  m.hidden_norm = make_text({"ai", "x"});
  auto [full, visible] = encode_views(char_tokenizer(), m);
  EXPECT_FALSE(full == visible);
  EXPECT_EQ(section_ids(full, SECTION_HIDDEN), (std::vector<int64_t>{sid("[HID]"), testing::char_id('a'),
                                                                    testing::char_id('i'), testing::char_id(' '),
                                                                    testing::char_id('x')}));
  EXPECT_EQ(section_ids(visible, SECTION_HIDDEN), (std::vector<int64_t>{sid("[HID]")}));
  // In the full view the hidden tokens carry flag 3 and their spans.
  size_t hid = 0;
  while (full.input_ids[hid] != sid("[HID]")) ++hid;
  // Flags are stored slot by slot, so flag 3 of the first hidden token is at (hid + 1) * 4 + 3.
  EXPECT_EQ(full.token_flags[(hid + 1) * TOKEN_FLAG_COUNT + 3], 1);
  // {0, 1} covers the 'a' at the start of the hidden text.
  EXPECT_EQ(full.hidden_spans[hid + 1], (CharSpan{0, 1}));
  // With the hidden tokens left out, [BODY] moves up to the slot right after [HID].
  EXPECT_EQ(visible.input_ids[hid + 1], sid("[BODY]"));
  EXPECT_EQ(section_ids(visible, SECTION_BODY), (std::vector<int64_t>{sid("[BODY]"), testing::char_id('h'),
                                                                      testing::char_id('i')}));
}

TEST(ModelInputEquality, ComparesModelInputsOnly) {
  auto m = empty_message();
  auto [a, unused] = encode_views(char_tokenizer(), m);
  struct Case {
    const char* name;
    void (*edit)(ModelInput&);
    bool equal;
  };
  const Case cases[] = {
      {"spans ignored", [](ModelInput& x) { x.body_spans[3] = CharSpan{1, 2}; }, true},
      {"same NaN", [](ModelInput& x) { x.structural_features[0] = std::nanf(""); }, true},
      {"negative zero", [](ModelInput& x) { x.structural_features[0] = -0.0f; }, false},
      {"flag", [](ModelInput& x) { x.token_flags[5] = 1; }, false},
      {"shorter features", [](ModelInput& x) { x.structural_features.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    // Every case edits fresh copies, so one case's edit never reaches the next.
    ModelInput b = a, base = a;
    c.edit(b);
    // The NaN case edits both sides so that they hold the same NaN bits; since NaN == NaN is false
    // for floats, only the bitwise compare can call them equal.
    if (std::string_view(c.name) == "same NaN") c.edit(base);
    EXPECT_EQ(base == b, c.equal) << c.name;
  }
}

}  // namespace
}  // namespace tokenize
