/*
 * Tests how contract_document and contract_text render a MessageFeatures record: feature values
 * rounded to five decimals, the key set and sizes of an empty record, URL and attachment objects,
 * and the pretty-printed text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json.h"
#include "features/contract.h"

namespace {

using namespace features;

TEST(ContractRounding, FiveDecimalsTiesToEven) {
  struct Case { float value; std::string text; };
  // 1/64 and 3/64 are exact in binary, so their sixth decimal is a true 5, and the result shows
  // the tie going to the even digit. Values below 0.000005 print as 0.0, and NaN and infinity
  // print as null.
  const Case cases[] = {
      {static_cast<float>(std::log1p(1.0)), "0.69315"},
      {static_cast<float>(1.0 / 3.0), "0.33333"},
      {1.0f / 64.0f, "0.01562"},  // exact tie: 0.015625 goes to the even digit
      {3.0f / 64.0f, "0.04688"},  // 0.046875, tie upwards to even
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {0.1234567f, "0.12346"},
      {0.00001f, "0.00001"},
      {0.000004f, "0.0"},
      {10.0f, "10.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    MessageFeatures f;
    // Only feature 0 varies; the others are zeroed so the rest of the array is defined.
    f.features.fill(0.0f);
    f.features[0] = c.value;
    auto doc = contract_document(f);
    EXPECT_EQ(core::json::write(doc["features"][0]), c.text) << c.value;
  }
}

TEST(ContractDocument, ShapeOfAnEmptyRecord) {
  MessageFeatures f;
  f.contract_version = contract_version();
  f.feature_names.assign(FEATURE_NAMES.begin(), FEATURE_NAMES.end());
  f.headers.spf = f.headers.dkim = f.headers.dmarc = mail::AuthResult::unknown;
  auto doc = contract_document(f);
  std::string keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys += it.key() + " ";
  // Keys come out in sorted order, as the space-joined expected string shows.
  EXPECT_EQ(keys,
            "attachments contract_version feature_names features headers hidden_text html mailto_count urls "
            "visible_text zero_width_count ");
  EXPECT_EQ(doc["contract_version"], "0.5.0");
  EXPECT_EQ(core::json::write(doc["urls"]), "[]");
  EXPECT_EQ(core::json::write(doc["attachments"]), "[]");
  EXPECT_EQ(doc["features"].size(), FEATURE_COUNT);
  EXPECT_EQ(doc["feature_names"].size(), FEATURE_COUNT);
  EXPECT_EQ(doc["headers"].size(), 17u);
  EXPECT_EQ(core::json::write(doc["html"]), R"({"form_present":false,"img_count":0,"js_present":false})");
}

TEST(ContractDocument, UrlAndAttachmentObjects) {
  MessageFeatures f;
  url::UrlFeatures plain;
  plain.href = "https://a.com/";
  url::UrlFeatures lookalike = plain;
  lookalike.brand_lookalike = 0;
  lookalike.brand_lookalike_target = "paypal";
  lookalike.lookalike_diff_positions = {1};
  lookalike.port = 8443;
  f.urls = {plain, lookalike};
  attachments::AttachmentFeatures att;
  att.filename = "a.pdf.exe";
  att.mime = "application/octet-stream";
  att.size = 5;
  att.flags = {features::attachments::AttachmentFlag::DoubleExt, features::attachments::AttachmentFlag::Exec};
  f.attachments = {att};
  auto doc = contract_document(f);

  // lookalike_diff_positions is left out of the first URL, whose list is empty, and written for
  // the second one.
  EXPECT_FALSE(doc["urls"][0].contains("lookalike_diff_positions"));
  // The first URL keeps its defaults and is written with -1, while the second, set to 0, shows
  // that 0 is written as a real value.
  EXPECT_EQ(doc["urls"][0]["brand_lookalike"], -1);
  EXPECT_EQ(doc["urls"][0]["sender_lookalike"], -1);
  EXPECT_EQ(doc["urls"][0]["brand_lookalike_target"], "");
  EXPECT_EQ(core::json::write(doc["urls"][1]["lookalike_diff_positions"]), "[1]");
  EXPECT_EQ(doc["urls"][1]["port"], 8443);
  // Every flag is written, false ones included, with keys sorted.
  EXPECT_EQ(core::json::write(doc["urls"][0]["flags"]),
            R"({"display_href_mismatch":false,"has_at_in_authority":false,"host_is_ip":false,)"
            R"("host_is_punycode":false,"is_shortener":false,"tld_risk":false})");
  EXPECT_EQ(core::json::write(doc["attachments"][0]),
            R"({"filename":"a.pdf.exe","flags":{"archive":false,"double_ext":true,"exec":true,"html":false,)"
            R"("macro":false},"mime":"application/octet-stream","size":5})");
}

// Checks two-space indentation, escaped quotes while é stays UTF-8, a negative integer, and a line
// feed after the closing brace.
TEST(ContractText, PrettyWithFinalLineFeed) {
  MessageFeatures f;
  f.headers.date_skew_hours = -5;
  f.visible_text = "caf\u00e9 \"quoted\"";
  const std::string text = contract_text(f);
  EXPECT_EQ(text.substr(0, 22), "{\n  \"attachments\": [],");
  EXPECT_NE(text.find("\n    \"date_skew_hours\": -5,\n"), std::string::npos);
  EXPECT_NE(text.find("\"visible_text\": \"caf\u00e9 \\\"quoted\\\"\""), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "0\n}\n");
}

}  // namespace
