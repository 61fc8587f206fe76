/*
 * Tests extract and analyse_message, which merge a parsed message, its rendered body and sender
 * history into one feature record. Tag characters in the sender name and subject are removed from
 * the header fields, gathered into hidden_text and counted in zero_width_count, while the record's
 * message keeps the raw input. The last test fixes the record for empty input: contract version,
 * feature count and the only two features set by default.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "features/message_features.h"

namespace {

using namespace features;
using ::testing::ElementsAre;

// Tag characters U+E0061.. spell ASCII letters invisibly.
std::string tags(std::string_view ascii) {
  // Each ASCII byte becomes the code point 0xE0000 plus the byte, written as four UTF-8 bytes. For
  // 'a' (0x61), U+E0061 gives F3 A0 81 A1.
  std::string out;
  for (char c : ascii) {
    const char32_t tag = 0xE0000 + static_cast<unsigned char>(c);
    out += static_cast<char>(0xF0 | (tag >> 18));
    out += static_cast<char>(0x80 | ((tag >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((tag >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (tag & 0x3F));
  }
  return out;
}

// There is no body, so hidden_text holds only the four header tag characters ("ab" then "cd") and
// the count is 4. DKIM was never set and stays unknown.
TEST(Extract, MessageWithoutBodyKeepsOnlyHeaderTagsAsHiddenText) {
  mail::ParsedMessage m;
  m.from_name = "Support" + tags("ab");
  m.subject = "Hello" + tags("cd");
  m.spf = mail::AuthResult::softfail;
  auto f = extract(std::move(m), render::Rendered{}, {});
  EXPECT_EQ(f.visible_text, "");
  EXPECT_EQ(f.headers.from_name, "Support");
  EXPECT_EQ(f.headers.subject, "Hello");
  EXPECT_EQ(f.hidden_text, "abcd");
  EXPECT_EQ(f.zero_width_count, 4u);
  EXPECT_EQ(f.headers.spf, mail::AuthResult::softfail);
  EXPECT_EQ(f.headers.dkim, mail::AuthResult::unknown);
  EXPECT_EQ(f.message.from_name, "Support" + tags("ab"));  // the record keeps the raw message
}

// Hidden entries are joined with line feeds: each segment (spaces collapsed, "y  z" to "y z"),
// then both tag texts run together as "vs", then the header tags. The count is 3 from the render
// plus 1 header tag character.
TEST(Extract, HiddenEntriesStaySeparateParagraphs) {
  render::Rendered r;
  r.visible_text = "Hello there";
  r.segments = {"x", "y  z"};
  r.visible_tag_text = "v";
  r.segments_tag_text = "s";
  r.invisible_count = 3;
  mail::ParsedMessage m;
  m.subject = "Re" + tags("t");
  auto f = extract(std::move(m), std::move(r), {});
  EXPECT_EQ(f.hidden_text, "x\ny z\nvs\nt");
  EXPECT_EQ(f.zero_width_count, 4u);
  EXPECT_EQ(f.visible_text, "Hello there");
}

// The href names example.net while the link text shows example.com, which raises the mismatch
// flag. The mailto link is counted, not listed. The prior_message_count of 1.3862944 is ln 4, that
// is ln(1 + 3) for a history count of 3. The link text sits between the marker characters, so word
// 2 is in a link.
TEST(Extract, LinksTextsAndHistoryReachTheRecord) {
  render::Rendered r;
  r.visible_text = "Pay at \xEF\xA3\xB0www.example.com\xEF\xA3\xB1 today";
  r.links = {{"https://pay.example.net/", "www.example.com", render::LinkKind::Anchor},
             {"mailto:x@example.com", "", render::LinkKind::Anchor}};
  r.image_count = 2;
  r.has_form = true;
  mail::ParsedMessage m;
  m.from_domain = "example.com";
  m.attachments = {{"a.pdf.exe", "application/octet-stream", 10}};
  auto f = extract(std::move(m), std::move(r), SenderHistory{3, true, false});
  ASSERT_EQ(f.urls.size(), 1u);  // the address shown as link text is not a second URL
  EXPECT_EQ(f.urls[0].href, "https://pay.example.net/");
  EXPECT_TRUE(f.urls[0].flags.has(features::url::UrlFlag::DisplayHrefMismatch));
  EXPECT_EQ(f.mailto_count, 1u);
  ASSERT_EQ(f.attachments.size(), 1u);
  EXPECT_TRUE(f.attachments[0].flags.has(features::attachments::AttachmentFlag::DoubleExt));
  EXPECT_EQ(f.html, (HtmlStats{true, false, 2}));
  EXPECT_EQ(f.features[feature::first_contact], 1.0f);
  EXPECT_EQ(f.features[feature::name_seen_other_domain], 0.0f);
  EXPECT_FLOAT_EQ(f.features[feature::prior_message_count], 1.3862944f);
  EXPECT_TRUE(f.visible_norm.words[2].in_link);
}

// With empty bytes every feature is 0 except auth_unknown and to_count_zero.
TEST(AnalyseMessage, EmptyBytesGiveTheEmptyMessage) {
  auto f = analyse_message("", {});
  EXPECT_EQ(f.contract_version, "0.5.0");
  EXPECT_EQ(f.feature_names.size(), FEATURE_COUNT);
  for (size_t i = 0; i < FEATURE_COUNT; ++i) {
    const bool set = FEATURE_NAMES[i] == "auth_unknown" || FEATURE_NAMES[i] == "to_count_zero";
    EXPECT_EQ(f.features[i], set ? 1.0f : 0.0f) << FEATURE_NAMES[i];
  }
  EXPECT_EQ(f.headers.spf, mail::AuthResult::unknown);
}

}  // namespace
