/*
 * Tests how a stored scan row and the user's feedback action become a console event and its JSON.
 * Fields are checked, lower-cased, clamped or replaced by fallbacks, and some rows give no event
 * at all. The tactic filter is tested separately against the EVENT_TACTICS list.
 */
#include "api/console/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace api::state {
namespace {

using Json = core::json::Value;

store::ScanRow base_row() {
  store::ScanRow r;
  r.message_hash = std::string(64, 'a');
  // 951782400 is 2000-02-29T00:00:00Z, a leap day, as the expected JSON shows.
  r.ts_unix = 951782400;
  r.sender_domain = "example.com";
  r.label = "dangerous";
  r.malicious_prob = 0.8f;
  r.type_label = "credential_phish";
  r.tactics = {"urgency"};
  r.injection_prob = 0.125f;
  r.bundle_version = "2026.1";
  r.scan_trigger = "list";
  return r;
}

TEST(ConsoleEvent, WholeEventAsTheConsoleReadsIt) {
  auto e = console_event_from_scan(base_row(), "none");
  ASSERT_TRUE(e);
  // Keys come out in sorted order. The 0.8f score appears as 0.800000011920929 because the float
  // is written as a double, while 0.125f is exact in both types.
  EXPECT_EQ(core::json::write(console_event_json(*e)),
            R"({"bundle_version":"2026.1","injection_prob":0.125,"message_hash":")" + std::string(64, 'a') +
                R"(","sender_domain":"example.com","tactics":["urgency"],"trigger":"list",)"
                R"("ts":"2000-02-29T00:00:00Z","type":"credential_phish","user_action":"none",)"
                R"("verdict":{"label":"dangerous","score":0.800000011920929}})");
}

TEST(ConsoleEvent, SanitisingTable) {
  struct Case {
    std::string what;
    std::function<void(store::ScanRow&)> change;
    std::string action;
    std::string key;  // the event's key looked at; "" for "no event at all"
    Json want;
  };
  // 249 letters plus ".com" make 253 bytes, the longest domain that is kept; one more byte empties
  // it.
  const std::string domain_253 = std::string(249, 'a') + ".com";
  // The hash must be exactly 64 lower-case hex digits, or no event is made. A domain is
  // lower-cased; one over 253 bytes, with a leading dot or hyphen, a trailing dot, an underscore,
  // a non-ASCII byte or a quote becomes "". An unknown type becomes "scam_other", and tactics keep
  // only known names, matched with case and with repeats kept.
  const Case cases[] = {
      {"upper-case hash", [](auto& r) { r.message_hash = std::string(64, 'A'); }, "none", "", nullptr},
      {"short hash", [](auto& r) { r.message_hash = std::string(63, 'a'); }, "none", "", nullptr},
      {"non-hex hash", [](auto& r) { r.message_hash = std::string(63, 'a') + "g"; }, "none", "", nullptr},
      {"domain lower-cased", [](auto& r) { r.sender_domain = "Mail-1.Example.COM"; }, "none", "sender_domain",
       "mail-1.example.com"},
      {"domain 253 bytes", [&](auto& r) { r.sender_domain = domain_253; }, "none", "sender_domain", domain_253},
      {"domain 254 bytes", [&](auto& r) { r.sender_domain = "a" + domain_253; }, "none", "sender_domain", ""},
      {"domain ending in a dot", [](auto& r) { r.sender_domain = "example.com."; }, "none", "sender_domain", ""},
      {"domain starting with -", [](auto& r) { r.sender_domain = "-example.com"; }, "none", "sender_domain", ""},
      {"domain starting with .", [](auto& r) { r.sender_domain = ".example.com"; }, "none", "sender_domain", ""},
      {"domain with _", [](auto& r) { r.sender_domain = "ex_ample.com"; }, "none", "sender_domain", ""},
      {"domain not ASCII", [](auto& r) { r.sender_domain = "b\u00fccher.de"; }, "none", "sender_domain", ""},
      {"domain with a quote", [](auto& r) { r.sender_domain = "a\"b.com"; }, "none", "sender_domain", ""},
      {"empty domain", [](auto& r) { r.sender_domain = ""; }, "none", "sender_domain", ""},
      {"unknown type", [](auto& r) { r.type_label = "Legit"; }, "none", "type", "scam_other"},
      {"each known type", [](auto& r) { r.type_label = "malware_delivery"; }, "none", "type", "malware_delivery"},
      {"tactics filtered, repeats kept",
       [](auto& r) { r.tactics = {"urgency", "lottery", "fear", "urgency", "FEAR"}; }, "none", "tactics",
       Json::array({"urgency", "fear", "urgency"})},
      {"score above 1", [](auto& r) { r.malicious_prob = 1.5f; }, "none", "verdict",
       Json{{"label", "dangerous"}, {"score", 1.0}}},
      {"score below 0", [](auto& r) { r.malicious_prob = -0.2f; }, "none", "verdict",
       Json{{"label", "dangerous"}, {"score", 0.0}}},
      {"score NaN", [](auto& r) { r.malicious_prob = std::numeric_limits<float>::quiet_NaN(); }, "none", "verdict",
       Json{{"label", "dangerous"}, {"score", 0.0}}},
      {"score +inf", [](auto& r) { r.malicious_prob = std::numeric_limits<float>::infinity(); }, "none", "verdict",
       Json{{"label", "dangerous"}, {"score", 0.0}}},
      {"injection -0", [](auto& r) { r.injection_prob = -0.0f; }, "none", "injection_prob", 0.0},
      {"injection -inf", [](auto& r) { r.injection_prob = -std::numeric_limits<float>::infinity(); }, "none",
       "injection_prob", 0.0},
      {"version with + suffix", [](auto& r) { r.bundle_version = "1.2.3+abc"; }, "none", "bundle_version",
       "1.2.3+abc"},
      {"version starting with -", [](auto& r) { r.bundle_version = "-1.2"; }, "none", "bundle_version", "unknown"},
      {"empty version", [](auto& r) { r.bundle_version = ""; }, "none", "bundle_version", "unknown"},
      {"64-byte version", [](auto& r) { r.bundle_version = std::string(64, '7'); }, "none", "bundle_version",
       std::string(64, '7')},
      {"65-byte version", [](auto& r) { r.bundle_version = std::string(65, '7'); }, "none", "bundle_version",
       "unknown"},
      {"version with a slash", [](auto& r) { r.bundle_version = "1/../2"; }, "none", "bundle_version", "unknown"},
      {"list scan", [](auto&) {}, "none", "trigger", "list"},
      {"feedback on a list scan", [](auto&) {}, "mark_phish", "trigger", nullptr},
      {"open scan", [](auto& r) { r.scan_trigger = "open"; }, "none", "trigger", nullptr},
      {"trigger not exactly list", [](auto& r) { r.scan_trigger = "List"; }, "none", "trigger", nullptr},
      {"feedback action", [](auto&) {}, "block_sender", "user_action", "block_sender"},
      {"before 1970", [](auto& r) { r.ts_unix = -1; }, "none", "ts", "1969-12-31T23:59:59Z"},
  };
  // A score is clamped to 0..1, but any non-finite score, +inf included, becomes 0. A version of
  // up to 64 bytes is kept, "+" included; an empty one, one starting with "-", one that is longer
  // or one with "/" becomes "unknown". "trigger" appears only for an exact "list" scan with action
  // "none", and times before 1970 still format.
  for (const auto& c : cases) {
    store::ScanRow row = base_row();
    c.change(row);
    auto e = console_event_from_scan(row, c.action);
    if (c.key.empty()) {
      EXPECT_FALSE(e) << c.what;
      continue;
    }
    ASSERT_TRUE(e) << c.what;
    // The nullptr rows expect the key to read as null, meaning the event leaves that field out.
    EXPECT_EQ(console_event_json(*e)[c.key], c.want) << c.what;
  }
}

TEST(ConsoleEvent, TacticNamesKeepsOnlyTheListedOnes) {
  // Unknown and empty names are dropped, and the order of the rest is kept.
  EXPECT_EQ(tactic_names({"gift_card", "x", "credential_request", "payment_change", ""}),
            (std::vector<std::string>{"gift_card", "credential_request", "payment_change"}));
  std::vector<std::string> all(std::begin(EVENT_TACTICS), std::end(EVENT_TACTICS));
  // The whole list passes through unchanged, so every listed name is accepted.
  EXPECT_EQ(tactic_names(all), all);
}

}  // namespace
}  // namespace api::state
