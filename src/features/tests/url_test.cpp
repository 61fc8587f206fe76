/*
 * Tests the URL feature code: scheme classification, port parsing, lenient splitting, detection of
 * '@' in the authority, per-address analysis through analyse_url, and extract_urls. analyse_url
 * reads its sender and data from a UrlContext and appends records to a list, skipping repeats.
 * extract_urls gathers addresses from rendered links, then visible text, then hidden text, and
 * keeps at most MAX_URLS of them. The analyse helper runs one address in a fresh context so that
 * cases cannot affect each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/data.h"
#include "features/url.h"

namespace {

using namespace features::url;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every test shares the one data set returned by get().
const features::data::FeatureData& data() { return features::data::get(); }

TEST(SchemeKind, ClassifiesByScheme) {
  struct Case { std::string url; UrlKind kind; };
  const Case cases[] = {
      {"", UrlKind::Other},
      {"http://a.com", UrlKind::Web},
      {"HTTPS://a.com", UrlKind::Web},
      {"hTtP:a.com", UrlKind::Web},
      {"mailto:x@y.com", UrlKind::Contact},
      {"TEL:+123", UrlKind::Contact},
      {"ftp://a.com", UrlKind::Other},
      {"javascript:alert(1)", UrlKind::Other},
      {"www.a.com/x", UrlKind::Web},
      {"WWW.a.com", UrlKind::Web},
      {"www.", UrlKind::Web},
      {"ww.", UrlKind::Other},
      {"www.a.com:8080/x", UrlKind::Other},  // reads as scheme "www.a.com"
      {"/relative/path", UrlKind::Other},
      {"h", UrlKind::Other},
      {"1http://a.com", UrlKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_kind(c.url), c.kind) << c.url;
}

// One to five digits with leading zeros allowed. A five-digit value above 65535 gives 0 rather
// than nullopt, while any sign, space, letter or sixth digit gives nullopt.
TEST(ParsePort, AcceptsOneToFiveDigits) {
  struct Case { std::string text; std::optional<uint16_t> port; };
  const Case cases[] = {
      {"8443", 8443}, {"0", 0}, {"65535", 65535}, {"65536", 0}, {"99999", 0}, {"00080", 80},
      {"", std::nullopt}, {"123456", std::nullopt}, {"abc", std::nullopt}, {"8o", std::nullopt},
      {"-1", std::nullopt}, {" 80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

TEST(SplitUrl, ReadsPartsLeniently) {
  struct Case {
    std::string url, scheme, host;
    uint16_t port;
    std::string path;
    uint64_t query_len;
    bool fragment;
  };
  const Case cases[] = {
      {"HTTP://A.b.Example.XYZ:8443/a//b?x=1#f", "http", "A.b.Example.XYZ", 8443, "/a//b", 3, true},
      {"https://", "https", "", 0, "", 0, false},
      {"https://user@evil.com@good.com/p", "https", "good.com", 0, "/p", 0, false},
      {"http://[::1]:8080/x", "http", "[::1]", 8080, "/x", 0, false},
      {"http://[::1]", "http", "[::1]", 0, "", 0, false},
      {"http://[::1]x", "http", "[::1]", 0, "", 0, false},
      {"http://[::1", "http", "[::1", 0, "", 0, false},
      {"http://a.com:99999/", "http", "a.com", 0, "/", 0, false},
      {"http://a.com:abc/", "http", "a.com:abc", 0, "/", 0, false},
      {"https:\\\\bank.com\\login", "https", "bank.com", 0, "/login", 0, false},
      {"https:///a.com", "https", "a.com", 0, "", 0, false},
      {"www.a.com/path?q", "", "www.a.com", 0, "/path", 1, false},
      {"http://a.com?\u00e9\u00e9#x?y", "http", "a.com", 0, "", 2, true},  // query counts characters
      {"http://a.com#frag?not-query", "http", "a.com", 0, "", 0, true},
      {"http://a.com?x=@b", "http", "a.com", 0, "", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = split_url(c.url);
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.query_len, c.query_len);
    EXPECT_EQ(p.fragment_present, c.fragment);
  }
}

// Past the scheme's slashes the scan stops at the next '/', so a query with no path before it is
// searched and its '@' counts.
TEST(HasAtInAuthority, LooksUpToTheFirstSlash) {
  struct Case { std::string href; bool at; };
  const Case cases[] = {
      {"https://user@evil.com@good.com/", true},
      {"https://good.com?x=a@b", true},  // no '/' after the host: the query counts
      {"https://good.com/?x=a@b", false},
      {"https://good.com/p@q", false},
      {"www.a@b.com", true},
      {"https:\\\\u@a.com\\x", true},  // read as found: no '/' at all
  };
  for (const auto& c : cases) EXPECT_EQ(has_at_in_authority(c.href), c.at) << c.href;
}

// Analyses one address in a fresh context and returns its record.
UrlFeatures analyse(std::string_view url, std::string_view display = "", std::string_view sender = "") {
  UrlContext ctx{{}, std::string(sender), data()};
  std::vector<UrlFeatures> list;
  analyse_url(ctx, url, display, list);
  EXPECT_EQ(list.size(), 1u) << url;
  return list.empty() ? UrlFeatures{} : list[0];
}

// href stays raw while the host is lower-cased. The three labels before "example.xyz" give depth
// 3, and "/a//b" has path depth 2, so empty segments do not count. -1 marks no lookalike.
TEST(AnalyseUrl, MixedCaseRiskyHostWithPortQueryAndFragment) {
  auto u = analyse("HTTP://A.B.C.Example.XYZ:8443/a//b?x=1#top");
  EXPECT_EQ(u.href, "HTTP://A.B.C.Example.XYZ:8443/a//b?x=1#top");
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "a.b.c.example.xyz");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.path, "/a//b");
  EXPECT_EQ(u.query_len, 3u);
  EXPECT_TRUE(u.fragment_present);
  EXPECT_EQ(u.registrable_domain, "example.xyz");
  EXPECT_EQ(u.subdomain_depth, 3u);
  EXPECT_EQ(u.path_depth, 2u);
  EXPECT_TRUE(u.flags.has(features::url::UrlFlag::TldRisk));
  EXPECT_FALSE(u.flags.has(features::url::UrlFlag::HostIsIp));
  EXPECT_EQ(u.brand_lookalike, -1);
  EXPECT_EQ(u.sender_lookalike, -1);
  EXPECT_THAT(u.lookalike_diff_positions, IsEmpty());
}

// IP hosts and empty hosts get no registrable domain, a depth of 0 and no TLD risk flag.
TEST(AnalyseUrl, HostsThatAreAddressesOrEmpty) {
  auto v6 = analyse("http://[::1]:8080/");
  EXPECT_EQ(v6.host, "[::1]");
  EXPECT_EQ(v6.port, 8080);
  EXPECT_TRUE(v6.flags.has(features::url::UrlFlag::HostIsIp));
  EXPECT_EQ(v6.registrable_domain, "");
  EXPECT_EQ(v6.subdomain_depth, 0u);
  EXPECT_FALSE(v6.flags.has(features::url::UrlFlag::TldRisk));

  auto v4 = analyse("http://192.168.0.1/login");
  EXPECT_TRUE(v4.flags.has(features::url::UrlFlag::HostIsIp));
  EXPECT_EQ(v4.registrable_domain, "");

  auto bare = analyse("https://");
  EXPECT_EQ(bare.host, "");
  EXPECT_EQ(bare.registrable_domain, "");
  EXPECT_EQ(bare.brand_lookalike, -1);
}

TEST(AnalyseUrl, AuthorityTricks) {
  auto two_at = analyse("https://user@first.com@second.com/x");
  EXPECT_EQ(two_at.host, "second.com");
  EXPECT_TRUE(two_at.flags.has(features::url::UrlFlag::HasAtInAuthority));

  auto query_at = analyse("https://shop.example.com?to=a@b.com");
  EXPECT_EQ(query_at.host, "shop.example.com");
  EXPECT_TRUE(query_at.flags.has(features::url::UrlFlag::HasAtInAuthority));

  // href keeps the backslashes, while host and path are read as if they were slashes.
  auto backslashes = analyse("https:\\\\Bank.Example.com\\login");
  EXPECT_EQ(backslashes.href, "https:\\\\Bank.Example.com\\login");
  EXPECT_EQ(backslashes.host, "bank.example.com");
  EXPECT_EQ(backslashes.path, "/login");

  auto www = analyse("www.example.com/offer");
  EXPECT_EQ(www.scheme, "");
  EXPECT_EQ(www.host, "www.example.com");
  EXPECT_EQ(www.subdomain_depth, 1u);
}

TEST(AnalyseUrl, PunycodeBrandLookalike) {
  // The Punycode host is flagged, and its decoded label matches the brand with position 1.
  auto u = analyse("https://login.xn--pypal-4ve.com/");
  EXPECT_TRUE(u.flags.has(features::url::UrlFlag::HostIsPunycode));
  EXPECT_EQ(u.registrable_domain, "xn--pypal-4ve.com");
  EXPECT_EQ(u.brand_lookalike, 0);
  EXPECT_EQ(u.brand_lookalike_target, "paypal");
  EXPECT_THAT(u.lookalike_diff_positions, ElementsAre(1u));

  // The same host written in Unicode is judged by its own letters.
  auto unicode = analyse("https://p\u0430ypal.com/");
  // A Unicode host is stored in its xn-- form, and both forms give the same target and positions.
  EXPECT_EQ(unicode.host, "xn--pypal-4ve.com");
  EXPECT_EQ(unicode.brand_lookalike_target, "paypal");
  EXPECT_THAT(unicode.lookalike_diff_positions, ElementsAre(1u));

  EXPECT_EQ(analyse("https://paypal.com/").brand_lookalike, -1);
}

TEST(AnalyseUrl, SenderLookalikeGivesPositionsWithoutBrand) {
  // A sender given as a subdomain still matches the "harb0r" label at position 4; with no brand
  // match, the positions come from the sender match.
  auto u = analyse("https://harb0r.com/", "", "mail.harbor.com");
  EXPECT_EQ(u.sender_lookalike, 0);
  EXPECT_EQ(u.brand_lookalike, -1);
  EXPECT_THAT(u.lookalike_diff_positions, ElementsAre(4u));
  EXPECT_EQ(analyse("https://harbor.com/", "", "harbor.com").sender_lookalike, -1);
}

TEST(AnalyseUrl, DisplayTextNamingAnotherSite) {
  // A mismatch needs a domain in the display text that has a known TLD and differs from the href's
  // registrable domain. Case is ignored and a trailing dot is dropped, while empty labels and runs
  // starting after a non-ASCII byte are ignored. One differing domain among several is enough.
  struct Case { std::string url, display, sender; bool mismatch; };
  const Case cases[] = {
      {"https://evil.example.net/", "www.paypal.com", "", true},
      {"https://www.paypal.com/x", "PayPal.com", "", false},
      {"https://evil.example.net/", "Log in to paypal", "", false},          // no known TLD
      {"https://evil.example.net/", "paypal.invalidtld", "", false},
      {"https://evil.example.net/", "paypal.com.", "", true},                 // trailing dot dropped
      {"https://evil.example.net/", "paypal..com", "", false},
      {"https://evil.example.net/", "\u00e9paypal.com", "", false},           // run after a non-ASCII byte
      {"https://evil.example.net/", "see example.net and paypal.com", "", true},
      {"https://example.net/", "example.net", "", false},
      // A tracking link of an e-mail service provider naming the sender is fine,
      // naming anyone else is not.
      {"https://click.sendgrid.net/ls/1", "harbor.com", "harbor.com", false},
      {"https://click.sendgrid.net/ls/1", "paypal.com", "harbor.com", true},
      {"https://evil.example.net/", "harbor.com", "harbor.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.display);
    EXPECT_EQ(analyse(c.url, c.display, c.sender).flags.has(features::url::UrlFlag::DisplayHrefMismatch), c.mismatch);
  }
}

TEST(AnalyseUrl, ShortenerAndSkips) {
  // Shorteners are found by host only; a shortener name in the path does not count.
  EXPECT_TRUE(analyse("https://bit.ly/abc").flags.has(features::url::UrlFlag::IsShortener));
  EXPECT_FALSE(analyse("https://example.com/bit.ly").flags.has(features::url::UrlFlag::IsShortener));

  UrlContext ctx{{}, "", data()};
  std::vector<UrlFeatures> list;
  analyse_url(ctx, "ftp://a.com", "", list);
  analyse_url(ctx, "www.a.com:80/x", "", list);
  analyse_url(ctx, "https://a.com", "first", list);
  analyse_url(ctx, "https://a.com", "second", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].display_text, "first");
}

render::RenderedLink link(std::string url, std::string text = "", render::LinkKind kind = render::LinkKind::Anchor) {
  return {std::move(url), std::move(text), kind};
}

std::vector<std::string> hrefs(const ExtractedUrls& e) {
  std::vector<std::string> out;
  for (const auto& u : e.urls) out.push_back(u.href);
  return out;
}

// Seventy links go in and only the first 64 come out in link order; the visible and hidden
// addresses are dropped once the cap is reached.
TEST(ExtractUrls, KeepsTheFirst64InDocumentOrder) {
  std::vector<render::RenderedLink> links;
  for (int i = 0; i < 70; ++i) links.push_back(link("https://site" + std::to_string(i) + ".com/"));
  auto e = extract_urls(links, "see https://visible.com", "https://hidden.com", "", data());
  ASSERT_EQ(e.urls.size(), MAX_URLS);
  EXPECT_EQ(e.urls.front().href, "https://site0.com/");
  EXPECT_EQ(e.urls.back().href, "https://site63.com/");
}

TEST(ExtractUrls, LinksFirstThenVisibleThenHiddenText) {
  const std::vector<render::RenderedLink> links = {
      link("  https://a.com/\t\n ", "Click here"),
      link("mailto:x@a.com"),
      link("tel:+1555"),
      link("ftp://files.a.com"),
      link("https://img.a.com/p.png", "", render::LinkKind::Image),
      // The text shows an address; that address is the label, not a target.
      link("https://evil.com/", "https://shown.com/login"),
  };
  auto e = extract_urls(links, "go https://a.com/ or https://shown.com/login or www.b.com, (https://c.com)",
                        "https://h.com\"x", "", data());
  EXPECT_EQ(e.mailto_count, 2u);
  ASSERT_THAT(hrefs(e), ElementsAre("https://a.com/", "https://img.a.com/p.png", "https://evil.com/",
                                    "www.b.com,", "https://c.com", "https://h.com"));
  EXPECT_EQ(e.urls[0].display_text, "Click here");
  EXPECT_EQ(e.urls[3].display_text, "");
}

}  // namespace
