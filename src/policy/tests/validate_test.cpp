/*
 * Tests validate_policy's messages. EveryMessage first parses each JSON row with parse_policy, so
 * every row must parse, and then expects either success or the exact message as InvalidInput.
 * LimitsThatJsonCannotWrite edits a default Policy directly to reach values that JSON cannot
 * express, such as NaN, infinities, long strings and an embedded NUL.
 */
#include "policy/validate.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "policy/policy_file.h"

namespace policy {
namespace {

const std::string URL_MESSAGE =
    "policy: console_url must not contain whitespace, control characters or any of \" & | ^ < > % `";

TEST(ValidatePolicy, DefaultPolicyPasses) {
  EXPECT_TRUE(validate_policy(Policy{}).ok());
  // 93 is the 77-character prefix plus a space and a character for each of the eight refused
  // characters, so any change to the refused set shows up here.
  EXPECT_EQ(URL_MESSAGE.size(), 93u);
}

// Each row is read from JSON, so the table also shows what a file gets.
TEST(ValidatePolicy, EveryMessage) {
  struct Case {
    const char* json;
    std::string error;  // "" passes
  };
  // Edge cases for thresholds and the URL. 0 and 1 pass, but 1.0000001 fails. Range is checked
  // before order, and equal thresholds fail the order check. The scheme is compared
  // case-insensitively on the first eight bytes, so a leading space fails. Non-ASCII letters pass,
  // while U+00A0, U+2028 and U+0085 are refused as white space or control characters.
  const Case cases[] = {
      {R"({"thresholds": {"suspicious": -0.25, "dangerous": 0.7}})",
       "policy: thresholds.suspicious must be within 0 and 1, got -0.25"},
      {R"({"thresholds": [0.3, 2]})", "policy: thresholds.dangerous must be within 0 and 1, got 2"},
      {R"({"thresholds": [0, 1]})", ""},
      {R"({"injection_threshold": 1.5})", "policy: injection_threshold must be within 0 and 1, got 1.5"},
      {R"({"injection_threshold": 1})", ""},
      {R"({"injection_threshold": 1e-7})", ""},
      {R"({"divergence_threshold": 1.0000001})",
       "policy: divergence_threshold must be within 0 and 1, got 1.0000001"},
      {R"({"divergence_threshold": 1e300, "injection_threshold": 2})",
       "policy: injection_threshold must be within 0 and 1, got 2"},  // first failed check wins
      {R"({"thresholds": {"suspicious": 0.5, "dangerous": 0.5}})",
       "policy: thresholds.suspicious must be below thresholds.dangerous"},
      {R"({"thresholds": [0.8, 0.2]})", "policy: thresholds.suspicious must be below thresholds.dangerous"},
      {R"({"mode": "company"})", "policy: company mode requires console_url"},
      {R"({"mode": "company", "console_url": "https://"})", "policy: console_url must be an https:// URL"},
      {R"({"console_url": "http://console.example"})", "policy: console_url must be an https:// URL"},
      {R"({"console_url": " https://console.example"})", "policy: console_url must be an https:// URL"},
      {R"({"mode": "company", "console_url": "HTTPS://console.example"})", ""},
      {R"({"console_url": "https://x"})", ""},
      {R"({"console_url": "https://console.example/a b"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/\u00a0"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/\u2028"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/\u0085"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/\u007f"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/\t"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/?a=1&b=2"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/%20"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/`id`"})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/\"x\""})", URL_MESSAGE},
      {R"({"console_url": "https://console.example/|^<>"})", URL_MESSAGE},
      {R"({"console_url": "https://bücher.example/pfad"})", ""},
      {R"({"allow_senders": ["Ab"]})", "policy: sender list entry \"Ab\" is not a lowercase domain"},
      {R"({"allow_senders": ["a-b", "0.a"], "block_senders": [".a"]})",
       "policy: sender list entry \".a\" is not a lowercase domain"},
      {R"({"block_senders": ["-a"]})", "policy: sender list entry \"-a\" is not a lowercase domain"},
      {R"({"block_senders": ["a."]})", "policy: sender list entry \"a.\" is not a lowercase domain"},
      {R"({"block_senders": [""]})", "policy: sender list entry \"\" is not a lowercase domain"},
      {R"({"block_senders": ["a_b.example"]})", "policy: sender list entry \"a_b.example\" is not a lowercase domain"},
      {R"({"block_senders": ["a\"b\\c\n"]})",
       "policy: sender list entry \"a\\\"b\\\\c\\n\" is not a lowercase domain"},
      {R"({"allowed_origins": ["https://a.example", "null"]})", "policy: allowed_origins must not contain \"null\""},
      {R"({"allowed_origins": ["NULL"]})", "policy: allowed_origins must not contain \"null\""},
      {R"({"allowed_origins": ["*", " null", ""]})", ""},
  };
  // A row that fails to parse stops the test, so the table only ever shows validation results.
  for (const auto& c : cases) {
    auto p = parse_policy(c.json);
    ASSERT_TRUE(p.ok()) << c.json << ": " << p.error().message();
    auto v = validate_policy(*p);
    if (c.error.empty()) {
      EXPECT_TRUE(v.ok()) << c.json << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v.ok()) << c.json;
      // Sender messages quote the entry in escaped form, so a quote, backslash or newline appears
      // escaped. "a-b" and "0.a" pass, while a leading '-' or '.', a trailing '.', an empty entry,
      // an underscore or upper case fails. Origins are not trimmed, so "NULL" fails and " null"
      // passes.
      EXPECT_EQ(v.error().message(), c.error) << c.json;
      EXPECT_TRUE(v.error().is(core::ErrorKind::InvalidInput));
    }
  }
}

TEST(ValidatePolicy, LimitsThatJsonCannotWrite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::function<void(Policy&)> change;
    std::string error;
  };
  // The rows of 253 and 254 letters sit on either side of the 253-byte domain limit. The
  // console_url string is built with an explicit length of 19 so that it keeps its trailing NUL,
  // which decodes as a control character. NaN and the infinities print as NaN, inf and -inf.
  const Case cases[] = {
      {[&](Policy& p) { p.injection_threshold = nan; }, "policy: injection_threshold must be within 0 and 1, got NaN"},
      {[&](Policy& p) { p.divergence_threshold = -inf; },
       "policy: divergence_threshold must be within 0 and 1, got -inf"},
      {[&](Policy& p) { p.thresholds = Thresholds{0.1, inf}; },
       "policy: thresholds.dangerous must be within 0 and 1, got inf"},
      {[](Policy& p) { p.block_senders = {std::string(253, 'a')}; }, ""},
      {[](Policy& p) { p.block_senders = {std::string(254, 'a')}; },
       "policy: sender list entry \"" + std::string(254, 'a') + "\" is not a lowercase domain"},
      {[](Policy& p) { p.console_url = std::string("https://c.example/\0", 19); }, URL_MESSAGE},
  };
  for (const auto& c : cases) {
    Policy p;
    // Every other field of a default Policy passes, so the one change decides the result.
    c.change(p);
    auto v = validate_policy(p);
    if (c.error.empty()) {
      EXPECT_TRUE(v.ok()) << v.error().message();
    } else {
      ASSERT_FALSE(v.ok()) << c.error;
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace policy
