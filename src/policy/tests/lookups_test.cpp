/*
 * Tests the policy lookups. These are the default origin list, origin_allowed's matching of a
 * request origin against Policy::allowed_origins, sender_verdict's matching of a domain against
 * the block and allow lists, and the JSON view that policy_view_json builds. Most checks are case
 * tables run in a loop, and each failure prints its input.
 */
#include "policy/lookups.h"

#include <limits>

#include <gtest/gtest.h>

namespace policy {
namespace {

TEST(DefaultOrigins, FiveHttpsOriginsInOrder) {
  EXPECT_EQ(default_allowed_origins(),
            (std::vector<std::string>{"https://outlook.office.com", "https://outlook.office365.com",
                                      "https://outlook.live.com", "https://mail.google.com",
                                      "https://addin.halvesta.app"}));
}

TEST(OriginAllowed, Rules) {
  Policy p;
  // The entries mix letter case, a lone "*", an empty string, a leading space and non-ASCII
  // letters, so each rule in the table below has an entry to hit.
  p.allowed_origins = {"https://Mail.Example", "*", "", " https://spaced.example", "https://ÄÖ.example"};
  struct Case {
    const char* origin;
    bool allowed;
  };
  // Read together, the cases show the rules. The request origin is trimmed of ASCII and Unicode
  // white space, then compared with each entry using ASCII-only case folding. Entries are not
  // trimmed. The match must be whole, so a trailing slash or an explicit port fails.
  const Case cases[] = {
      {"https://mail.example", true},
      {"HTTPS://MAIL.EXAMPLE", true},
      {" \t https://mail.example\r\n", true},
      {"\u00a0https://mail.example\u3000", true},  // Unicode white space is trimmed
      {"https://mail.example/", false},
      {"https://mail.example:443", false},
      {"*", true},
      {"https://other.example", false},  // "*" is no wildcard
      {"", false},
      {"   ", false},  // blank is refused though the list holds ""
      {"https://spaced.example", false},  // entries are not trimmed
      {"https://ÄÖ.example", true},
      {"https://äö.example", false},  // only ASCII letters fold
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(p, c.origin), c.allowed) << c.origin;

  Policy with_null;
  with_null.allowed_origins = {"null"};
  EXPECT_FALSE(origin_allowed(with_null, "null"));  // never, even from an unvalidated policy
  // A default Policy carries the default origin list, so a listed origin passes without any setup.
  EXPECT_TRUE(origin_allowed(Policy{}, "https://mail.google.com"));
}

TEST(SenderVerdict, Rules) {
  Policy p;
  p.block_senders = {"evil.example", "both.example"};
  p.allow_senders = {"good.example", "both.example", "example"};
  struct Case {
    const char* domain;
    SenderStatus expected;
  };
  // The domain is trimmed, lower-cased and stripped of trailing dots. It matches an entry equal to
  // it, or one it ends with after a dot. The block list is consulted first. For example,
  // "xevil.example" misses "evil.example" but ends in ".example".
  const Case cases[] = {
      {"evil.example", SenderStatus::Blocked},
      {"x.evil.example", SenderStatus::Blocked},
      {"x.y.evil.example", SenderStatus::Blocked},
      {"xevil.example", SenderStatus::Allowed},  // not under evil.example, but under the allowed "example"
      {"evil.example...", SenderStatus::Blocked},
      {" EVIL.Example \n", SenderStatus::Blocked},
      {"both.example", SenderStatus::Blocked},  // block wins
      {"mail.good.example", SenderStatus::Allowed},
      {"good.example.org", SenderStatus::None},
      {"", SenderStatus::None},
      {" . .. ", SenderStatus::None},
      {"...", SenderStatus::None},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_verdict(p, c.domain), c.expected) << c.domain;
  // Empty lists give None, not Allowed.
  EXPECT_EQ(sender_verdict(Policy{}, "anything.example"), SenderStatus::None);
}

TEST(PolicyView, DefaultPolicy) {
  // Keys come out sorted. Absent thresholds show as the defaults 0.3 and 0.7.
  // divergence_threshold, transport and the sender lists are not part of the view.
  EXPECT_EQ(core::json::write(policy_view_json(Policy{})),
            R"({"allowed_origins":["https://outlook.office.com","https://outlook.office365.com",)"
            R"("https://outlook.live.com","https://mail.google.com","https://addin.halvesta.app"],)"
            R"("console_url":null,"injection_threshold":0.5,"mode":"individual","reporting":"off",)"
            R"("thresholds":{"dangerous":0.7,"suspicious":0.3}})");
}

TEST(PolicyView, ShowsOnlyTheViewedFields) {
  Policy p;
  p.thresholds = Thresholds{0.25, 1};
  p.injection_threshold = std::numeric_limits<double>::infinity();
  p.mode = PolicyMode::Company;
  p.reporting = ReportingLevel::MetadataAndReports;
  p.console_url = "https://c.example";
  p.allowed_origins = {};
  p.transport = TransportMode::HttpsLocalCa;
  p.allow_senders = {"a.example"};
  // An infinite threshold is written as null, and a whole-number double keeps its ".0". An empty
  // origin list stays empty rather than falling back to the defaults.
  EXPECT_EQ(core::json::write(policy_view_json(p)),
            R"({"allowed_origins":[],"console_url":"https://c.example","injection_threshold":null,)"
            R"("mode":"company","reporting":"metadata_and_reports","thresholds":{"dangerous":1.0,"suspicious":0.25}})");
}

}  // namespace
}  // namespace policy
