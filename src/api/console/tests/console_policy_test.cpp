/*
 * Tests that console policy JSON is read strictly, validated, and merged with the device's own
 * transport and divergence threshold. It also checks that cursor text is read as a strict signed
 * 64-bit decimal.
 */
#include "api/console/console_policy.h"

#include <gtest/gtest.h>

#include "api/console/console_settings.h"
#include "policy/policy_json.h"

namespace api::console {
namespace {

using policy::PolicyMode;
using policy::ReportingLevel;
using policy::TransportMode;

// The transport and threshold are not the defaults, so a test can tell whether the console's
// values replaced them.
policy::Policy local_policy() {
  policy::Policy p;
  p.mode = PolicyMode::Company;
  p.console_url = "https://console.test";
  p.transport = TransportMode::HttpsLocalCa;
  p.divergence_threshold = 0.35;
  return p;
}

TEST(ConsolePolicy, Table) {
  struct Case {
    std::string json;
    std::string error;  // "" when accepted
  };
  // The console's transport and divergence threshold are accepted and then dropped, and unknown
  // keys pass. A duplicate key, a wrong type, an enum spelling with the wrong case, a thresholds
  // array of the wrong length or broken JSON fails reading. A two-element thresholds array reads
  // but fails validation with the "policy: " prefix.
  const Case cases[] = {
      {"{}", ""},
      {R"({"mode":"company"})", "policy: company mode requires console_url"},
      {R"({"transport":"http","divergence_threshold":0.9})", ""},
      {R"({"thresholds":[0.8,0.4]})", "policy: "},
      {R"({"thresholds":{"suspicious":0.2,"dangerous":0.6}})", ""},
      {R"({"thresholds":null})", ""},
      {R"({"thresholds":[0.2]})", "invalid length 1"},
      {R"({"reporting":"everything"})", "unknown variant `everything`"},
      {R"({"reporting":"Off"})", "unknown variant `Off`"},
      {R"({"allow_senders":["example.com",5]})", "invalid type: integer `5`"},
      {R"({"injection_threshold":null})", "invalid type: null"},
      {R"({"mode":"individual","mode":"company"})", "duplicate field `mode`"},
      {R"({"mode":"company","console_url":"https://console.test/acme","reporting":"metadata","new_key":[1,{}]})",
       ""},
      {R"(["individual"])", "invalid type"},  // positional: the first value is the thresholds
      {R"([null,0.5,0.2,"company","metadata","https://c.test",[],"http",[],[],"eleventh"])", "trailing characters"},
      {"null", "invalid type: null, expected struct Policy"},
      {R"({"mode":"company")", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto got = parse_console_policy_text(c.json, local_policy());
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.json << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.json << ": " << got.error().message();
      // Every refusal, whether from reading or from validation, has the InvalidInput kind.
      EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidInput) << c.json;
    }
  }
}

TEST(ConsolePolicy, LocalSettingsAreKeptAndEverythingElseIsTheConsoles) {
  auto empty = parse_console_policy_text("{}", local_policy()).value();
  policy::Policy want;  // individual, reporting off, default origins, empty lists
  want.transport = TransportMode::HttpsLocalCa;
  want.divergence_threshold = 0.35;
  // "{}" gives the default policy, apart from the two local fields.
  EXPECT_EQ(empty, want);

  auto p = parse_console_policy_text(
               R"({"transport":"http","divergence_threshold":0.9,"mode":"company","console_url":"https://c.test",)"
               R"("reporting":"metadata_and_reports","allowed_origins":["https://mail.test"],)"
               R"("block_senders":["bad.test"],"injection_threshold":0.75})",
               local_policy())
               .value();
  // The console asked for http and 0.9, but the local values stay.
  EXPECT_EQ(p.transport, TransportMode::HttpsLocalCa);
  EXPECT_EQ(p.divergence_threshold, 0.35);
  EXPECT_EQ(p.reporting, ReportingLevel::MetadataAndReports);
  EXPECT_EQ(p.allowed_origins, std::vector<std::string>{"https://mail.test"});
  EXPECT_EQ(p.block_senders, std::vector<std::string>{"bad.test"});
  EXPECT_EQ(p.injection_threshold, 0.75);
}

TEST(ConsoleCursor, ParseTable) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Only an optional single sign followed by decimal digits is read. Whitespace, exponents, hex, a
  // bare or doubled sign, and anything past the int64 range give nullopt; 9223372036854775808 is
  // INT64_MAX + 1.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {" 42", std::nullopt},
      {"42a", std::nullopt},
      {"42 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cursor(c.text), c.want) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace api::console
