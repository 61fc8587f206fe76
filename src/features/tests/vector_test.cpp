/*
 * Checks the feature-vector builder against hand-built inputs. It confirms that feature names are
 * distinct and that an empty message sets just two features. A table of single changes then moves
 * one named feature each to a traced value, and every slot must stay finite. Input owns everything
 * vector::build reads and normalises the three texts before the call, and index_of maps a feature
 * name to its slot. Further tables test the helpers directly: caps-word counting, display-name
 * address and brand checks, and agreement between the skeleton lookup and the full lookalike
 * search.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "features/data.h"
#include "features/lookalike.h"
#include "features/normalize.h"
#include "features/vector.h"

namespace {

using namespace features;
using features::normalize::normalize_text;

// Everything build() reads, owned, with an empty message by default.
struct Input {
  std::vector<url::UrlFeatures> urls;
  std::vector<attachments::AttachmentFeatures> attachments;
  uint64_t zero_width_count = 0, mailto_count = 0, image_count = 0;
  mail::ParsedMessage message;
  std::string visible, hidden, from_name;
  SenderHistory history;
  bool has_form = false, has_script = false;

  // Visible and hidden text are normalised in Marked mode and the display name in Plain mode
  // before the call. The braced list is an aggregate, so it must keep the field order of
  // vector::build's input.
  FeatureVector build() const {
    auto vis = normalize_text(visible, NormalizeMode::Marked, "");
    auto hid = normalize_text(hidden, NormalizeMode::Marked, "");
    auto name = normalize_text(from_name, NormalizeMode::Plain, "");
    return vector::build({urls, attachments, zero_width_count, mailto_count, image_count, message, vis, hid, name,
                          history, has_form, has_script},
                         data::get());
  }
};

// Linear search over FEATURE_NAMES. An unknown name records a non-fatal failure and returns slot
// 0, so the caller's check still reads a valid slot and the test does not index out of range.
size_t index_of(std::string_view name) {
  for (size_t i = 0; i < FEATURE_COUNT; ++i)
    if (FEATURE_NAMES[i] == name) return i;
  ADD_FAILURE() << "no feature " << name;
  return 0;
}

// Computes log(1 + n) in double and narrows it to float, the scale count features are expected on;
// n = 1 gives 0.6931472 and n = 2 gives about 1.0986.
float log1pf(double n) { return static_cast<float>(std::log1p(n)); }

// Only the registrable domain and the subdomain depth are set. Every other field keeps its
// default, so only the URL rule under test sees a non-default value.
url::UrlFeatures url_on(std::string registrable, uint32_t depth = 0) {
  url::UrlFeatures u;
  u.registrable_domain = std::move(registrable);
  u.subdomain_depth = depth;
  return u;
}

// A duplicate name would shrink the set below FEATURE_COUNT, and index_of would always find the
// first of the pair.
TEST(FeatureNames, AreDistinct) {
  std::set<std::string_view> names(FEATURE_NAMES.begin(), FEATURE_NAMES.end());
  EXPECT_EQ(names.size(), FEATURE_COUNT);
}

// With nothing set, every authentication result is unknown and there are no recipients. So
// auth_unknown and to_count_zero are the only slots expected at 1, and every other slot must read
// exactly 0.
TEST(BuildVector, EmptyMessageSetsOnlyUnknownAuthAndNoRecipients) {
  auto v = Input{}.build();
  for (size_t i = 0; i < FEATURE_COUNT; ++i) {
    const float expected = (FEATURE_NAMES[i] == "auth_unknown" || FEATURE_NAMES[i] == "to_count_zero") ? 1.0f : 0.0f;
    EXPECT_EQ(v[i], expected) << FEATURE_NAMES[i];
  }
}

// One row per subtle rule: a change to the empty input, a feature, its value.
TEST(BuildVector, SubtleRows) {
  // The rows come in near-miss pairs. Softfail is a failure for SPF but not for DKIM. A reply-to
  // on the sender's subdomain is not different, but one on an e-mail service provider is, while a
  // return-path on such a provider is not. Free-mail matches the whole domain only, so a subdomain
  // of it is not free-mail.
  struct Case {
    const char* what;
    void (*setup)(Input&);
    const char* feature;
    float value;
  };
  // Worked values: a skew of -36 hours gives 0.5 and 72 gives 1.0. Subdomain depths 2 and 12 give
  // the cap of 10. Three all-capital words out of four give 0.75, and two '!' in four characters
  // give 0.5. An image with 19 visible characters counts as image-only but one with 20 does not.
  // Hidden 'abc' gives 3/4 alone and 3/8 beside visible 'abcd'; both fit hidden / (visible +
  // hidden + 1).
  const Case cases[] = {
      {"softfail is an SPF failure", [](Input& in) { in.message.spf = mail::AuthResult::softfail; }, "spf_fail", 1.0f},
      {"softfail is no DKIM failure", [](Input& in) { in.message.dkim = mail::AuthResult::softfail; }, "dkim_fail", 0.0f},
      {"one known result", [](Input& in) { in.message.dmarc = mail::AuthResult::none; }, "auth_unknown", 0.0f},
      {"reply-to on a subdomain of the sender",
       [](Input& in) { in.message.from_domain = "harbor.com"; in.message.reply_to_domain = "mail.harbor.com"; },
       "reply_to_differs", 0.0f},
      {"reply-to on an e-mail service provider",
       [](Input& in) { in.message.from_domain = "harbor.com"; in.message.reply_to_domain = "sendgrid.net"; },
       "reply_to_differs", 1.0f},
      {"reply-to without registrable domain, sender without one either",
       [](Input& in) { in.message.reply_to_domain = "localhost"; }, "reply_to_differs", 1.0f},
      {"return-path on an e-mail service provider",
       [](Input& in) { in.message.from_domain = "harbor.com"; in.message.return_path_domain = "bounce.sendgrid.net"; },
       "return_path_differs", 0.0f},
      {"return-path without registrable domain",
       [](Input& in) { in.message.from_domain = "harbor.com"; in.message.return_path_domain = "[192.0.2.1]"; },
       "return_path_differs", 1.0f},
      {"message-id elsewhere",
       [](Input& in) { in.message.from_domain = "harbor.com"; in.message.message_id_domain = "mx.other.org"; },
       "message_id_differs", 1.0f},
      {"display name is the sender's own address",
       [](Input& in) { in.message.from_domain = "harbor.com"; in.from_name = "bob@harbor.com"; },
       "from_name_email_differs", 0.0f},
      {"display name has an address", [](Input& in) { in.from_name = "bob@harbor.com"; }, "from_name_has_email", 1.0f},
      {"display name brand is the sender's",
       [](Input& in) { in.message.from_domain = "mail.paypal.com"; in.from_name = "PayPal Service"; },
       "from_name_brand_lookalike", 0.0f},
      {"display name brand is not the sender's",
       [](Input& in) { in.message.from_domain = "harbor.com"; in.from_name = "PayPal Service"; },
       "from_name_brand_lookalike", 1.0f},
      {"display name brand in look-alike letters is folded",
       [](Input& in) { in.message.from_domain = "harbor.com"; in.from_name = "P\u0430yPal Service"; },
       "from_name_brand_lookalike", 1.0f},
      {"sender domain imitates a brand", [](Input& in) { in.message.from_domain = "paypa1.com"; },
       "from_domain_brand_lookalike", 1.0f},
      {"sender domain is a brand", [](Input& in) { in.message.from_domain = "paypal.com"; },
       "from_domain_brand_lookalike", 0.0f},
      {"free-mail domain taken whole", [](Input& in) { in.message.from_domain = "gmail.com"; }, "from_domain_freemail",
       1.0f},
      {"free-mail subdomain is not free-mail", [](Input& in) { in.message.from_domain = "x.gmail.com"; },
       "from_domain_freemail", 0.0f},
      {"negative skew", [](Input& in) { in.message.date_skew_hours = -36; }, "date_skew_abs", 0.5f},
      {"full skew", [](Input& in) { in.message.date_skew_hours = 72; }, "date_skew_abs", 1.0f},
      {"hops are log1p", [](Input& in) { in.message.hop_count = 3; }, "hop_count", log1pf(3)},
      {"recipients", [](Input& in) { in.message.to_count = 1; }, "to_count_zero", 0.0f},
      {"subdomain depth capped",
       [](Input& in) { in.urls = {url_on("a.com", 2), url_on("b.com", 12)}; }, "url_max_subdomain_depth", 10.0f},
      {"share of foreign URL domains",
       [](Input& in) {
         // With one URL on the sender's domain, one on another and one with no domain, the
         // expected share is 1/3. So a URL with an empty domain stays in the total but is not
         // counted as foreign.
         in.message.from_domain = "harbor.com";
         in.urls = {url_on(""), url_on("harbor.com"), url_on("other.com")};
       },
       "url_domains_differ_from_sender", static_cast<float>(1.0 / 3.0)},
      {"distinct non-empty URL domains",
       [](Input& in) { in.urls = {url_on(""), url_on("a.com"), url_on("b.com"), url_on("a.com")}; },
       "url_unique_domains", log1pf(2)},
      {"URL count includes every URL", [](Input& in) { in.urls = {url_on(""), url_on("")}; }, "url_count", log1pf(2)},
      {"lookalike distance 0 counts",
       [](Input& in) { in.urls = {url_on("x.com")}; in.urls[0].brand_lookalike = 0; }, "url_any_brand_lookalike", 1.0f},
      {"caps words over words", [](Input& in) { in.visible = "URGENT ACTION REQUIRED now"; }, "caps_word_ratio", 0.75f},
      {"exclamations over characters", [](Input& in) { in.visible = "Hi!!"; }, "exclamation_ratio", 0.5f},
      {"image with 19 visible characters",
       [](Input& in) { in.image_count = 1; in.visible = std::string(19, 'a'); }, "html_only_image", 1.0f},
      {"image with 20 visible characters",
       [](Input& in) { in.image_count = 1; in.visible = std::string(20, 'a'); }, "html_only_image", 0.0f},
      {"hidden ratio without visible text", [](Input& in) { in.hidden = "abc"; }, "hidden_ratio", 0.75f},
      {"hidden ratio", [](Input& in) { in.visible = "abcd"; in.hidden = "abc"; }, "hidden_ratio",
       static_cast<float>(3.0 / 8.0)},
      {"confusable words over words", [](Input& in) { in.visible = "p\u0430ypal login now"; },
       "confusable_token_ratio", static_cast<float>(1.0 / 3.0)},
      {"mixed-script words over words", [](Input& in) { in.visible = "x\u65e5\u672c ok"; }, "mixed_script_token_ratio",
       0.5f},
      {"no prior messages", [](Input& in) { in.history.prior_message_count = 0; }, "prior_message_count", 0.0f},
      {"one prior message", [](Input& in) { in.history.prior_message_count = 1; }, "prior_message_count", 0.6931472f},
      {"first contact", [](Input& in) { in.history.first_contact = true; }, "first_contact", 1.0f},
      {"name seen elsewhere", [](Input& in) { in.history.name_seen_other_domain = true; }, "name_seen_other_domain",
       1.0f},
      {"largest count stays finite",
       [](Input& in) { in.history.prior_message_count = 4294967295u; }, "prior_message_count", log1pf(4294967295.0)},
  };
  // Each row starts from a fresh default Input, so no row leaks into the next. SCOPED_TRACE tags
  // any failure with the row's description. Every slot is also checked for finiteness, which is
  // what the row with a prior count of UINT32_MAX depends on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Input in;
    c.setup(in);
    auto v = in.build();
    EXPECT_FLOAT_EQ(v[index_of(c.feature)], c.value) << c.feature;
    for (float f : v) EXPECT_TRUE(std::isfinite(f));
  }
}

// A word counts only with at least three upper-case letters and no lower-case or caseless letter.
// Digits and punctuation are ignored, so 'A1B2C3' and 'USA.' count, while 'OK' has just two
// capitals and does not. Line breaks and non-ASCII white space also split words, which is why the
// last row gives three.
TEST(CapsWords, NeedThreeCapitalsAndNoSmallLetter) {
  struct Case { std::string text; uint64_t count; };
  const Case cases[] = {
      {"URGENT ACTION REQUIRED now", 3},
      {"OK", 0},
      {"A1B2C3", 1},
      {"USA.", 1},
      {"ABC\u00aa", 0},        // a caseless letter disqualifies
      {"\u65e5\u672cABC", 0},  // so does an ideograph
      {"\u00c9T\u00c9", 1},
      {"\u2160\u2161\u2162", 1},  // Roman numerals are upper-case letters
      {"123 !!!", 0},
      {"ABC\nDEF\u3000GHI", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(vector::caps_word_count(c.text), c.count) << c.text;
}

// The domain of an address in the display name is lower-cased and stripped of trailing dots before
// it is compared with the sender's. Punctuation after the domain is kept, so the comma row
// differs. With two addresses, one foreign address is enough, and a name without '@' never
// differs.
TEST(DisplayName, AddressDomainsComparedLowerCasedWithoutTrailingDots) {
  struct Case { std::string name, from_domain; bool differs; };
  const Case cases[] = {
      {"bob@harbor.com", "harbor.com", false},
      {"BOB@HARBOR.COM.", "harbor.com", false},
      {"bob@other.com", "harbor.com", true},
      {"bob@harbor.com, team", "harbor.com", true},  // the comma stays in the domain
      {"a@harbor.com b@evil.com", "harbor.com", true},
      {"Support Team", "harbor.com", false},
      {"<bob@other.com>", "harbor.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(vector::from_name_email_differs(c.name, c.from_domain), c.differs) << c.name;
}

// A brand word hits unless it matches the sender's own label, and look-alike spellings count too.
// An empty sender label exempts nothing, and a name with no letters or digits hits nothing.
TEST(DisplayName, BrandWordsOtherThanTheSendersOwn) {
  struct Case { std::string name, sender_label; bool hit; };
  const Case cases[] = {
      {"PayPal Service", "paypal", false},
      {"PayPal Service", "harbor", true},
      {"Service (paypal)", "", true},
      {"paypa1 support", "harbor", true},
      {"paypa1 support", "paypal", false},
      {"Harbor Bank", "harbor", false},
      {"?! ...", "", false},
  };
  const auto& data = data::get();
  for (const auto& c : cases)
    EXPECT_EQ(vector::from_name_names_other_brand(c.name, c.sender_label, data), c.hit) << c.name;
}

}  // namespace

namespace {

// The display-name walk answers "a brand at distance 0" from the skeleton
// index; it must agree with the full lookalike search word for word.
TEST(DisplayName, SkeletonLookupAgreesWithLookalikeSearch) {
  // The words include exact brands, swapped letters and digits, upper case, a trailing dot, a
  // truncated brand, brand words with extra letters, the empty string and one long repeated
  // letter.
  const char* words[] = {"paypa1",     "rnicrosoft", "p\u0430ypal", "PAYPAL",   "paypal", "paypa",  "dhl",
                         "dh1",        "upss",       "amazonaws",   "arnazon",  "g00gle", "hello",  "",
                         "\u0440\u0430\u0443\u0440\u0430l", "micros0ft.", "0ffice365", "app1e", "AppIe", "x",
                         "docusignature", "d0cusignature", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  const auto& data = features::data::get();
  for (const char* w : words) {
    SCOPED_TRACE(w);
    auto full = features::lookalike::brand_lookalike(w, data);
    // Only a distance-0 match from the full search counts. A nearer miss or no match at all must
    // make brand_spelled_alike return nullopt.
    std::optional<std::string_view> expected;
    if (full && full->distance == 0) expected = full->target;
    EXPECT_EQ(features::vector::brand_spelled_alike(w, data), expected);
  }
}

}  // namespace
