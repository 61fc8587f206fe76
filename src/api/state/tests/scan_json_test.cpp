/*
 * Checks the compact JSON text a scan result becomes, through scan_result_to_json and then
 * core::json::write. Keys are written in alphabetical order at every level, and empty arrays,
 * empty objects and absent lookalikes (as null) are all kept. Floats are widened to double before
 * writing, so 0.9f prints as 0.8999999761581421, and NaN or infinity is written as null. Flags and
 * authentication results are written as lowercase words.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "api/state/scan_json.h"

namespace api {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The compact text that the store and the API's answers hold.
core::Result<std::string> scan_result_text(const explain::ScanResult& result) {
  // A failed conversion returns its error here; otherwise the value is written as compact text.
  return core::json::write(HALVESTA_TRY(scan_result_to_json(result)));
}

// Fills only what a result needs. total_ms is infinity so that its null output can be checked.
explain::ScanResult empty_result() {
  explain::ScanResult r;
  r.schema_version = "0.1.0";
  r.scan_id = "00000000-0000-4000-8000-000000000000";
  r.message_hash = "ab";
  r.verdict = {0.25f, "safe", "high", 0.0f};
  r.type.label = "legit";
  r.model = {"b1", "0.5.0"};
  // The four timing values are, in order, parse, features, inference and total, as the expected
  // parse_ms, features_ms, inference_ms and total_ms show.
  r.timing = {0, 1.5, 2, std::numeric_limits<double>::infinity()};
  return r;
}

// The whole text is compared. The integer 2 given for inference is written as 2.0, since timings
// are doubles.
TEST(ScanJson, EmptyResultKeepsEveryMember) {
  auto text = scan_result_text(empty_result());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"attachments":[],"evidence":[],"injection":{"hidden_text_excerpt":"","hidden_text_present":false,)"
            R"("prob":0.0,"spans":[]},"message_hash":"ab","model":{"bundle_version":"b1","contract_version":"0.5.0"},)"
            R"("reasons":[],"scan_id":"00000000-0000-4000-8000-000000000000","schema_version":"0.1.0",)"
            R"("sender":{"display_name":"","dkim":"unknown","dmarc":"unknown","first_contact":false,"from_domain":"",)"
            R"("lookalike":null,"name_seen_other_domain":false,"reply_to_domain":"","return_path_domain":"",)"
            R"("spf":"unknown","spoof_prob":0.0},)"
            R"("tactics":[],"timing":{"features_ms":1.5,"inference_ms":2.0,"parse_ms":0.0,"total_ms":null},)"
            R"("type":{"label":"legit","prob":{}},"urls":[],)"
            R"("verdict":{"confidence":"high","label":"safe","malicious_prob":0.25,"views_diverge":0.0}})");
}

// The type probabilities come out sorted by key, legit before phish, whatever their order here.
// Writing the same result twice gives the same text.
TEST(ScanJson, NestedRecordsAndNumbers) {
  explain::ScanResult r = empty_result();
  r.verdict.malicious_prob = 0.1f;
  r.verdict.views_diverge = std::numeric_limits<float>::quiet_NaN();
  r.type.probs = {{"phish", 0.5f}, {"legit", 0.5f}};
  r.tactics = {{"urgency", 1.0f}};
  r.evidence = {{"body", 3, 9, "urgency", "act now", 0.75f}};
  // The URL fields are, in order, href, display text, host, registrable domain, risk, flags and
  // lookalike. The second URL has no lookalike, which is written as null.
  r.urls = {{"https://x.test/", "x", "x.test", "x.test", 0.5f, {explain::UrlReportFlag::IpHost},
             explain::UrlLookalike{"paypal", explain::LookalikeKind::Brand, {1, 4}}},
            {"h", "", "h", "", 0.0f, {}, std::nullopt}};
  r.sender.lookalike = explain::SenderLookalike{"paypal", {5}};
  r.attachments = {{"a.exe", "application/x", 12, {features::attachments::AttachmentFlag::Exec}, 0.9f}};
  r.injection.spans = {{"hidden", 0, 4, "text"}};
  r.reasons = {{"URL_IP_HOST", "medium", "Link points to a raw IP address", {"url:0"}}};
  auto text = scan_result_text(r);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, StartsWith(R"({"attachments":[{"filename":"a.exe","flags":["exec"],"mime":"application/x",)"
                                R"("risk":0.8999999761581421,"size":12}],)"
                                R"("evidence":[{"end":9,"score":0.75,"start":3,"stream":"body","tactic":"urgency",)"
                                R"("text":"act now"}],)"));
  EXPECT_THAT(*text, HasSubstr(R"("spans":[{"end":4,"start":0,"stream":"hidden","text":"text"}])"));
  EXPECT_THAT(*text, HasSubstr(R"("lookalike":{"diff_positions":[5],"target":"paypal"})"));
  EXPECT_THAT(*text, HasSubstr(R"("urls":[{"display_text":"x","flags":["ip_host"],"host":"x.test",)"
                               R"("href":"https://x.test/","lookalike":{"diff_positions":[1,4],"kind":"brand",)"
                               R"("target":"paypal"},"registrable_domain":"x.test","risk":0.5},)"
                               R"({"display_text":"","flags":[],"host":"h","href":"h","lookalike":null,)"));
  EXPECT_THAT(*text, HasSubstr(R"("reasons":[{"code":"URL_IP_HOST","evidence_refs":["url:0"],"severity":"medium",)"));
  EXPECT_THAT(*text, HasSubstr(R"("type":{"label":"legit","prob":{"legit":0.5,"phish":0.5}})"));
  EXPECT_THAT(*text, EndsWith(R"("verdict":{"confidence":"high","label":"safe",)"
                              R"("malicious_prob":0.10000000149011612,"views_diverge":null}})"));
  EXPECT_EQ(*scan_result_text(r), *text);
}

// The words come out in the order shown below, the reverse of how the flags are listed here. SPF,
// DKIM and DMARC results are written by their names.
TEST(ScanJson, FlagsAndAuthResultsAsWords) {
  explain::ScanResult r = empty_result();
  using enum explain::UrlReportFlag;
  using enum features::attachments::AttachmentFlag;
  r.urls = {{"h", "", "h", "", 0.0f,
             {DiffersFromSender, DeepSubdomain, RiskyTld, AtInAuthority, DisplayMismatch, Shortener, Punycode, IpHost},
             std::nullopt}};
  r.attachments = {{"a", "application/x", 1, {Html, Macro, Archive, Exec, DoubleExt}, 0.9f}};
  r.sender.spf = mail::AuthResult::softfail;
  r.sender.dkim = mail::AuthResult::temperror;
  r.sender.dmarc = mail::AuthResult::pass;
  auto text = scan_result_text(r);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr(R"("flags":["ip_host","punycode","shortener","display_mismatch","at_in_authority",)"
                               R"("risky_tld","deep_subdomain","differs_from_sender"])"));
  EXPECT_THAT(*text, HasSubstr(R"("flags":["double_ext","exec","archive","macro","html"])"));
  EXPECT_THAT(*text, HasSubstr(R"("dkim":"temperror","dmarc":"pass",)"));
  EXPECT_THAT(*text, HasSubstr(R"("spf":"softfail",)"));
}

}  // namespace
}  // namespace api
