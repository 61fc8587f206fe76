/*
 * Checks how reasons are chosen, ordered and limited. Some tests call push_reason, order_and_limit
 * and build_reasons directly; others fill a Scan fixture and run the full assemble step. Each test
 * compares reason codes in order, and where it matters also evidence references, severity words
 * and text length. The cases pin down thresholds by pairs of values on either side, such as risk
 * 0.7 against 0.69 or 79 against 80 hidden characters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "explain/reasons.h"
#include "scan_input_fixture.h"

namespace explain {
namespace {

using testing::NaN;
using testing::Scan;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the reasons, so ElementsAre also checks the ranking.
std::vector<std::string> codes(const std::vector<Reason>& reasons) {
  std::vector<std::string> out;
  for (const auto& r : reasons) out.push_back(r.code);
  return out;
}

// Returns the first reason with the code, or null, so EXPECT_FALSE(find(...)) tests that a code is
// absent.
const Reason* find(const std::vector<Reason>& reasons, std::string_view code) {
  auto it = std::find_if(reasons.begin(), reasons.end(), [&](const Reason& r) { return r.code == code; });
  return it == reasons.end() ? nullptr : &*it;
}

// Traced case: the twelve others hold four High reasons (R1, R4, R7, R11) and four Medium (R3, R6,
// R9, ...). The list reason comes first, followed by the seven most severe in push order within
// each severity. That makes eight, and every Low and Info reason is dropped.
TEST(Reasons, OrderAndLimitKeepListReasons) {
  using reasons::RankedReason;
  auto pushed = [](std::vector<Severity> severities) {
    std::vector<RankedReason> out;
    for (size_t i = 0; i < severities.size(); ++i)
      reasons::push_reason(out, "R" + std::to_string(i), severities[i], "t", {});
    return out;
  };
  // Blocked sender with 12 others: the list reason and the 7 most severe others.
  auto blocked = pushed({Severity::Low, Severity::High, Severity::Info, Severity::Medium, Severity::High,
                         Severity::Low, Severity::Medium, Severity::High, Severity::Info, Severity::Medium,
                         Severity::Low, Severity::High});
  reasons::push_reason(blocked, "BLOCKLISTED_SENDER", Severity::High, "t", {});
  // Rotates the last element to the front, so the list reason sits first as the rules would push
  // it.
  std::rotate(blocked.rbegin(), blocked.rbegin() + 1, blocked.rend());  // pushed first, as in the rules
  EXPECT_THAT(codes(reasons::order_and_limit(blocked)),
              ElementsAre("BLOCKLISTED_SENDER", "R1", "R4", "R7", "R11", "R3", "R6", "R9"));

  // Allowed sender (info) with 9 others: kept, after the more severe, before other info reasons.
  std::vector<RankedReason> allowed;
  // With nine others: High R1 and R5, Medium R2, R6 and R8, Low R4 and R7, then the allowlist
  // reason, which makes eight. The Info reasons R0 and R3 fall off even though the allowlist
  // reason is Info as well.
  reasons::push_reason(allowed, "ALLOWLISTED_SENDER", Severity::Info, "t", {});
  for (auto& r : pushed({Severity::Info, Severity::High, Severity::Medium, Severity::Info, Severity::Low,
                         Severity::High, Severity::Medium, Severity::Low, Severity::Medium}))
    allowed.push_back(r);
  EXPECT_THAT(codes(reasons::order_and_limit(allowed)),
              ElementsAre("R1", "R5", "R2", "R6", "R8", "R4", "R7", "ALLOWLISTED_SENDER"));

  // A list reason is never dropped, whatever the others.
  EXPECT_THAT(codes(reasons::order_and_limit(pushed({}))), IsEmpty());
}

// Allowed with DMARC failing gives only SENDER_AUTH_FAIL, with no allowlist reason. SPF passing
// alone is enough to avoid SENDER_AUTH_MISSING. Blocked with an SPF softfail gives both the list
// reason and the auth failure.
TEST(Reasons, SenderRules) {
  struct Case {
    SenderStatus status;
    mail::AuthResult spf, dkim, dmarc;
    std::vector<std::string> want;
  };
  using enum mail::AuthResult;
  const std::vector<Case> cases = {
      {SenderStatus::Allowed, pass, pass, fail, {"SENDER_AUTH_FAIL"}},
      {SenderStatus::Allowed, pass, pass, pass, {"ALLOWLISTED_SENDER"}},
      {SenderStatus::None, pass, none, none, {}},
      {SenderStatus::None, none, neutral, none, {"SENDER_AUTH_MISSING"}},
      {SenderStatus::Blocked, softfail, pass, pass, {"BLOCKLISTED_SENDER", "SENDER_AUTH_FAIL"}},
  };
  for (const auto& c : cases) {
    Scan s;
    s.status = c.status;
    s.features.headers.spf = c.spf;
    s.features.headers.dkim = c.dkim;
    s.features.headers.dmarc = c.dmarc;
    EXPECT_EQ(codes(s.run().reasons), c.want)
        << mail::auth_result_word(c.spf) << "/" << mail::auth_result_word(c.dkim) << "/" << mail::auth_result_word(c.dmarc);
  }
}

// build passes only the first `length` feature values, so any rule that reads an index at or
// beyond that length never fires.
TEST(Reasons, FeatureRulesNeedTheFeature) {
  Scan s;
  s.features.headers.from_name = std::string(250, 'N');
  s.features.visible_text = "Please pay this INVOICE";
  std::vector<float> vector(55, 0.0f);
  for (size_t n : {7, 8, 12, 14, 43, 45, 49, 52, 53}) vector[n] = 1.0f;
  const VerdictSettings settings;
  std::vector<UrlReport> urls;
  std::vector<EvidenceSpan> evidence;
  auto build = [&](size_t length) {
    return reasons::build_reasons(reasons::ReasonContext{s.features, std::span<const float>(vector).first(length), s.full,
                                                         settings, s.labels, urls, evidence, std::nullopt, 0.0f, 0.0f,
                                                         SenderStatus::None});
  };
  auto all = build(55);
  // Nine reasons apply and the limit keeps eight; the only Info reason, SENDER_FIRST_CONTACT, is
  // the one dropped.
  EXPECT_EQ(all.size(), 8u);  // nine apply; the one info reason falls off
  EXPECT_FALSE(find(all, "SENDER_FIRST_CONTACT"));
  const Reason* impersonation = find(all, "SENDER_NAME_IMPERSONATION");
  ASSERT_TRUE(impersonation);
  // A 250-character display name is cut to 200 characters in the reason text; here characters and
  // bytes agree because 'N' is one byte.
  EXPECT_EQ(impersonation->text.size(), 200u);
  EXPECT_TRUE(find(all, "SENDER_FREEMAIL_BUSINESS_CLAIM"));

  // Fifty values: rows on features 52 and 53 never apply.
  vector[7] = vector[8] = vector[12] = vector[43] = vector[45] = 0.0f;
  // Of the first 50 values, only indices 14 and 49 are still set after the zeroing above.
  auto short_vector = build(50);
  EXPECT_THAT(codes(short_vector), ElementsAre("SENDER_FREEMAIL_BUSINESS_CLAIM", "IMAGE_ONLY"));
  vector[49] = vector[52] = 0.0f;
  EXPECT_THAT(codes(build(53)), ElementsAre("SENDER_FREEMAIL_BUSINESS_CLAIM"));
  // The only difference between 53 and 54 values is index 53, which adds
  // SENDER_NAME_SEEN_OTHER_DOMAIN.
  EXPECT_THAT(codes(build(54)), ElementsAre("SENDER_NAME_SEEN_OTHER_DOMAIN", "SENDER_FREEMAIL_BUSINESS_CLAIM"));
}

// Evidence references name URLs by their position, as "url:N".
TEST(Reasons, UrlRules) {
  Scan s;
  using enum UrlReportFlag;
  auto url = [](UrlReportFlags flags, float risk = 0.0f) {
    UrlReport u;
    u.flags = flags;
    u.risk = risk;
    return u;
  };
  std::vector<UrlReport> urls = {url({IpHost}), url({Shortener}), url({DiffersFromSender}, 0.7f),
                                 url({IpHost, DiffersFromSender}, 0.69f)};
  urls[1].host = "bit.ly";
  urls[1].lookalike = UrlLookalike{"paypal", LookalikeKind::Brand, {}};
  urls[2].lookalike = UrlLookalike{"example", LookalikeKind::Sender, {}};
  const std::vector<EvidenceSpan> evidence;
  auto got = reasons::build_reasons(reasons::ReasonContext{s.features, s.features.features, s.full, s.settings, s.labels,
                                                           urls, evidence, std::nullopt, 0.0f, 0.0f,
                                                           SenderStatus::None});
  const Reason* ip = find(got, "URL_IP_HOST");
  ASSERT_TRUE(ip);
  // URLs 0 and 3 both have IpHost, so a single reason cites both.
  EXPECT_THAT(ip->evidence_refs, ElementsAre("url:0", "url:3"));
  ASSERT_TRUE(find(got, "URL_LOOKALIKE_BRAND"));
  EXPECT_EQ(find(got, "URL_LOOKALIKE_BRAND")->text, "Link imitates paypal: bit.ly");
  EXPECT_THAT(find(got, "URL_LOOKALIKE_SENDER")->evidence_refs, ElementsAre("url:2"));
  // URLs 2 and 3 both differ from the sender, but only URL 2 (risk 0.7) is cited, not URL 3 (risk
  // 0.69).
  EXPECT_THAT(find(got, "URL_CREDENTIAL_PAGE")->evidence_refs, ElementsAre("url:2"));
  EXPECT_THAT(find(got, "URL_SHORTENER")->evidence_refs, ElementsAre("url:1"));
  // No URL has the Punycode flag, so no punycode reason appears.
  EXPECT_FALSE(find(got, "URL_PUNYCODE"));
}

// Urgency at 0.5 fires while reward at 0.49 does not. The fourth tactic name has no reason code
// even at 0.9.
TEST(Reasons, ModelRules) {
  Scan s;
  s.labels.tactics = {"urgency", "fear", "reward", "unknown_tactic"};
  s.full.tactic_probs = {0.5f, NaN, 0.49f, 0.9f};
  // With 79 hidden characters there is no HIDDEN_TEXT, but 80 characters below give one. The
  // injection probability 0.5 reaches the default injection_threshold of 0.5.
  s.features.hidden_text = std::string(79, 'h');
  s.features.features[features::feature::hidden_ratio] = 0.1f;
  s.full.injection = 0.5f;
  // The views' verdicts differ by 0.3, at least the default divergence_threshold of 0.2, so
  // VIEWS_DIVERGE fires.
  s.score(0.5f, 0.2f);
  s.features.visible_text = "hurry up";
  // Token 3 covers visible characters 0 to 5 ("hurry") and carries evidence label 1 at probability
  // 0.9. It becomes evidence:0, which the urgency reason cites.
  s.body_token(3, 0, 5);
  s.full.evidence_labels[3] = 1;
  s.full.evidence_probs[3] = 0.9f;
  ScanResult r = s.run();
  EXPECT_THAT(codes(r.reasons), ElementsAre("AI_INJECTION", "TACTIC_URGENCY", "TACTIC_FEAR", "VIEWS_DIVERGE",
                                            "MODEL_LOW_CONFIDENCE"));
  EXPECT_THAT(find(r.reasons, "TACTIC_URGENCY")->evidence_refs, ElementsAre("evidence:0"));
  EXPECT_THAT(find(r.reasons, "TACTIC_FEAR")->evidence_refs, IsEmpty());
  EXPECT_THAT(find(r.reasons, "AI_INJECTION")->evidence_refs, ElementsAre("injection"));

  s.features.hidden_text += "h";
  s.full.injection = 0.49f;
  // An injection probability of 0.49 and equal verdicts remove AI_INJECTION and VIEWS_DIVERGE. The
  // verdict of 0.3 also removes MODEL_LOW_CONFIDENCE.
  s.score(0.3f, 0.3f);
  r = s.run();
  EXPECT_TRUE(find(r.reasons, "HIDDEN_TEXT"));
  EXPECT_FALSE(find(r.reasons, "AI_INJECTION"));
  EXPECT_FALSE(find(r.reasons, "VIEWS_DIVERGE"));
  EXPECT_FALSE(find(r.reasons, "MODEL_LOW_CONFIDENCE"));
}

// Reasons follow severity: the High exec reason comes first and cites attachments 0 and 2, and the
// Low archive reason comes last.
TEST(Reasons, AttachmentRules) {
  Scan s;
  using Flags = features::attachments::AttachmentFlags;
  using enum features::attachments::AttachmentFlag;
  s.features.attachments = {{"a.pdf.exe", "x", 1, Flags{DoubleExt, Exec}},
                            {"b.zip", "x", 1, Flags{Archive}},
                            {"c.exe", "x", 1, Flags{Exec}}};
  ScanResult r = s.run();
  EXPECT_THAT(codes(r.reasons), ElementsAre("ATTACHMENT_EXEC", "ATTACHMENT_DOUBLE_EXT", "ATTACHMENT_ARCHIVE"));
  EXPECT_THAT(r.reasons[0].evidence_refs, ElementsAre("attachment:0", "attachment:2"));
  EXPECT_EQ(r.reasons[0].severity, "high");
  EXPECT_EQ(r.reasons[2].severity, "low");
}

}  // namespace
}  // namespace explain
