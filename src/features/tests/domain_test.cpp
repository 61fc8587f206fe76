/*
 * Checks the domain helpers against the shared feature data from get(): public-suffix lookup of
 * the registrable domain, the decoded first label, sender alignment, known-TLD checks, host
 * conversion to ASCII, IP-literal detection and Punycode. Each table test runs every case and
 * streams the input after a failed expectation, so a failure names its host. The Punycode tests
 * pair fixed samples with round trips over seeded random text, so any failure repeats on every
 * run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "features/domain.h"
#include "features/punycode.h"
#include "features/url_host.h"

namespace {

using features::data::get;

TEST(RegistrableDomain, FollowsThePublicSuffixRules) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a.b.example.co.uk", "example.co.uk"},
      {"mail.Example.COM", "example.com"},
      {"co.uk", std::nullopt},
      {"uk", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      // *.ck with the exception !www.ck
      {"www.ck", "www.ck"},
      {"a.www.ck", "www.ck"},
      {"foo.bar.ck", "foo.bar.ck"},
      {"bar.ck", std::nullopt},
      // trailing dot: an empty last label under the implicit rule
      {"example.com.", "com."},
      // not in the list: the implicit "*" rule
      {"shop.example.invalid", "example.invalid"},
      // IP literals have none; 1.2.3.256 is no IP
      {"192.168.0.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"0x7f.1", std::nullopt},
      {"0X7f.1", std::nullopt},
      {"1.2.3.4444", std::nullopt},
      {"3232235521", std::nullopt},
      {"1.2.3.256", "3.256"},
      // internationalised rules match only in ASCII form
      {"shop.xn--55qx5d.cn", "shop.xn--55qx5d.cn"},
      {"shop.\xE5\x85\xAC\xE5\x8F\xB8.cn", "\xE5\x85\xAC\xE5\x8F\xB8.cn"},
      {"a..b.com", "b.com"},
  };
  // Comparing the optionals checks nullopt as strictly as a value, so a case that wrongly returns
  // some domain fails.
  for (const auto& c : cases) EXPECT_EQ(features::data::registrable_domain(get(), c.host), c.want) << c.host;
}

// The host has 5000 extra labels, about ten thousand bytes, yet the expected answer depends only
// on the last three labels.
TEST(RegistrableDomain, ManyLabelsAreWalkedFromTheEnd) {
  std::string host;
  for (int i = 0; i < 5000; ++i) host += "a.";
  host += "example.co.uk";
  EXPECT_EQ(features::data::registrable_domain(get(), host), "example.co.uk");
}

TEST(RegistrableLabel, IsTheDecodedFirstLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"login.xn--pypal-4ve.com", "p\xD0\xB0ypal"},
      {"www.example.co.uk", "example"},
      {"com", ""},
      {"10.0.0.1", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(features::registrable_label_of(host, get()), want) << host;
}

// An empty pair is not aligned. The first argument aligns when it equals the second, and
// "sendgrid.net" aligns even against an empty second argument.
TEST(Alignment, SenderOrServiceProvider) {
  const auto& d = get();
  EXPECT_FALSE(features::data::aligned_with_sender(d, "", ""));
  EXPECT_TRUE(features::data::aligned_with_sender(d, "example.com", "example.com"));
  EXPECT_FALSE(features::data::aligned_with_sender(d, "other.com", "example.com"));
  EXPECT_TRUE(features::data::aligned_with_sender(d, "sendgrid.net", "example.com"));
  EXPECT_TRUE(features::data::aligned_with_sender(d, "sendgrid.net", ""));
}

// Only plain single-label rules count: "co.uk" is a rule but has two labels, and "invalid" is not
// listed at all.
TEST(KnownTld, OnlySingleLabelPlainRules) {
  const auto& rules = get().public_suffixes;
  EXPECT_TRUE(features::data::is_known_tld(rules, "com"));
  EXPECT_TRUE(features::data::is_known_tld(rules, "uk"));
  EXPECT_FALSE(features::data::is_known_tld(rules, "invalid"));
  EXPECT_FALSE(features::data::is_known_tld(rules, "co.uk"));
}

// host_to_ascii returns an ASCII form and a lower-cased Unicode form. A trailing dot is dropped, a
// label that cannot be converted keeps its lower-cased text in both forms, and "" or "." give
// empty strings.
TEST(HostToAscii, MapsAndEncodesNonAsciiLabels) {
  struct Case {
    std::string host, ascii, lower;
  };
  // 2100 two-byte characters make a 4200-byte first label, and the expected output is this same
  // host in both forms.
  const std::string long_idn = [] {
    std::string s;
    for (int i = 0; i < 2100; ++i) s += "\xC3\xA9";
    return s + ".com";
  }();
  const Case cases[] = {
      {"Example.COM.", "example.com", "example.com"},
      {"\xC3\x89XAMPLE.com", "xn--xample-9ua.com", "\xC3\xA9xample.com"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de", "fa\xC3\x9F.de"},  // not transitional: ß stays
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", "xn--e1afmkfd.xn--p1ai",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"},
      {"\xEF\xBD\x85\xEF\xBD\x98\xE3\x80\x82" "com", "ex.com", "\xEF\xBD\x85\xEF\xBD\x98\xE3\x80\x82" "com"},
      {"a\xC2\xAD" "b.com", "ab.com", "a\xC2\xAD" "b.com"},  // mapped away: soft hyphen
      {"\xE2\x92\x88.com", "\xE2\x92\x88.com", "\xE2\x92\x88.com"},  // disallowed: kept lower-cased
      {"xn--pypal-4ve.com", "xn--pypal-4ve.com", "xn--pypal-4ve.com"},
      {"", "", ""},
      {".", "", ""},
      {long_idn, long_idn, long_idn},
  };
  for (const auto& c : cases) {
    // Both results come from a single call, so the two expectations always judge the same
    // conversion.
    const auto [ascii, lower] = features::url::host_to_ascii(c.host);
    EXPECT_EQ(ascii, c.ascii) << c.host;
    EXPECT_EQ(lower, c.lower) << c.host;
  }
}

// Accepted forms include dotted decimal, any bracketed text (even "[]"), a lower-case "0x" part
// with lower-case digits, shortened forms such as "127.1", and a single 32-bit number. Rejected
// forms include "0X", upper-case hex digits, "0x" with no digits, five parts, an empty part, a
// trailing dot and an unclosed bracket.
TEST(HostIsIp, LiteralForms) {
  const std::pair<std::string, bool> cases[] = {
      {"192.168.0.1", true},  {"[::1]", true},       {"[]", true},         {"0x7f.1", true},
      {"0x7f.0.0.1", true},   {"127.1", true},       {"1.2.3.4444", true}, {"3232235521", true},
      {"1.2.3.256", false},   {"0X7f.1", false},     {"0xAB.1", false},    {"0x.1", false},
      {"1.2.3.4.5", false},   {"1..2", false},       {"", false},          {"example.com", false},
      {"[::1", false},        {"1.2.3.", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(features::url::host_is_ip(host), want) << host;
}

// decode_punycode returns the label unchanged whenever it cannot decode it, so callers never see a
// partial result. The only empty output comes from the bare prefix "xn--".
TEST(Punycode, DecodesXnLabelsOrKeepsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"xn--pypal-4ve", "p\xD0\xB0ypal"},
      {"xn--ls8h", "\xF0\x9F\x92\xA9"},
      {"xn--55qx5d", "\xE5\x85\xAC\xE5\x8F\xB8"},
      {"paypal", "paypal"},
      {"XN--abc", "XN--abc"},        // prefix is lower case only
      {"xn--a@b", "xn--a@b"},        // no base-36 digit
      {"xn---abc", "xn---abc"},      // leading '-': no basic part, '-' is no digit
      {"xn--99999999999", "xn--99999999999"},  // overflow
      {"xn--", ""},                  // an empty encoding decodes to empty text
      {"xn-", "xn-"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(features::url::decode_punycode(label), want) << label;
  // The label carries 513 encoded characters after the prefix and is expected back unchanged, as
  // with the other undecodable labels.
  const std::string long_label = "xn--" + std::string(513, 'a');
  EXPECT_EQ(features::url::decode_punycode(long_label), long_label);
}

// encode and decode both return optionals; text made only of basic letters encodes as itself plus
// a trailing '-' ("abc" gives "abc-").
TEST(Punycode, RoundTripsRfcSamples) {
  // RFC 3492 section 7.1, samples (B) and (L).
  const std::pair<std::u32string, std::string> cases[] = {
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"abc", "abc-"},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(features::punycode::encode(text), code);
    EXPECT_EQ(features::punycode::decode(code), text);
  }
  // decode refuses input that is not ASCII and returns an empty optional.
  EXPECT_FALSE(features::punycode::decode("\xC3\xA9"));
}

TEST(Punycode, RoundTripsRandomText) {
  // A fixed seed makes the same 500 texts on every run.
  std::mt19937 rng(3492);
  // Each pair is an inclusive range [low, high] of code points to draw from.
  const char32_t pools[][2] = {{U'a', U'z'}, {U'0', U'9'}, {0x00E0, 0x00FF}, {0x0400, 0x04FF},
                               {0x4E00, 0x9FFF}, {0x1F300, 0x1F5FF}, {0x10000, 0x10FFFF}};
  for (int n = 0; n < 500; ++n) {
    std::u32string text;
    // A few long ones: the encoder's counting must hold well past label sizes.
    for (size_t len = n < 20 ? 1000 + rng() % 2000 : rng() % 40; len > 0; --len) {
      const auto& pool = pools[rng() % std::size(pools)];
      char32_t c = pool[0] + rng() % (pool[1] - pool[0] + 1);
      // Code points in the surrogate range are not valid text, so they are replaced before
      // encoding.
      if (c >= 0xD800 && c <= 0xDFFF) c = U'x';
      text.push_back(c);
    }
    const auto code = features::punycode::encode(text);
    ASSERT_TRUE(code);
    EXPECT_EQ(features::punycode::decode(*code), text) << *code;
  }
}

}  // namespace
