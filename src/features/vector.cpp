/*
 * Builds the fixed-order float vector of structural features. Its inputs are a parsed message, its
 * URL and attachment features, normalised visible, hidden and display-name text, and sender
 * history. Counts are scaled with log1p, and shares go through ratio, which yields 0 for a zero
 * denominator. Yes/no facts become 1 or 0. The sender's registrable domain and label are computed
 * once in build and compared with the reply-to, return-path, message-id and URL domains. The
 * exported helpers hold the display-name checks: a regex scan for embedded addresses and a
 * word-by-word brand match.
 */
#include "features/vector.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "core/text.h"
#include "features/domain.h"
#include "features/lookalike.h"
#include "features/skeleton.h"

namespace features::vector {
namespace {

using attachments::AttachmentFlag;
using mail::AuthResult;
using url::UrlFlag;

// A subdomain depth beyond this carries no more signal and would dominate the scale.
constexpr uint32_t MAX_SUBDOMAIN_DEPTH = 10;
// Date skew is clamped to +-72 hours by the parser; this maps it onto 0..1.
constexpr double DATE_SKEW_SCALE = 72.0;
// Skeletons this short match too much to name a brand.
constexpr size_t MAX_SHORT_SKELETON = 3;
// Below this many visible characters an image-bearing message is "only an image".
constexpr uint64_t ONLY_IMAGE_MAX_VISIBLE = 20;

float flag(bool b) { return b ? 1.0f : 0.0f; }
// Zero stays 0 and large counts are compressed: 3 URLs give ln 4, about 1.386.
float log1p_count(uint64_t n) { return static_cast<float>(std::log1p(static_cast<double>(n))); }
// A zero denominator yields 0 rather than NaN or infinity, which keeps every value finite.
float ratio(uint64_t num, uint64_t den) {
  return den == 0 ? 0.0f : static_cast<float>(static_cast<double>(num) / static_cast<double>(den));
}

// Any character other than space, LF, '@', '<', '>', '"', '\'', '(' and ')'.
const RE2& email_pattern() {
  static const RE2 re(R"re([^ \n@<>"'()]+@([^ \n@<>"'()]+))re");
  if (!re.ok()) std::abort();  // a fixed pattern: only a programming error gets here
  return re;
}

// The empty string stands for "no registrable domain" in every comparison below.
std::string registrable_or_empty(const data::FeatureData& data, std::string_view host) {
  auto r = data::registrable_domain(data, host);
  return r ? std::string(*r) : std::string();
}

template <typename T, typename Pred>
bool any_of(const std::vector<T>& v, Pred pred) {
  return std::any_of(v.begin(), v.end(), pred);
}

}  // namespace

uint64_t caps_word_count(std::string_view text) {
  uint64_t words = 0;
  size_t pos = 0;
  bool in_word = false, disqualified = false;
  uint64_t upper = 0;
  // A word counts with three or more upper-case characters and no alphabetic character that is not
  // upper case. Digits and punctuation neither count nor disqualify, so "FREE!!" and "USA2024"
  // count while "OK" and "FREEdom" do not.
  auto finish = [&] {
    if (in_word && !disqualified && upper >= 3) ++words;
    in_word = disqualified = false;
    upper = 0;
  };
  while (pos < text.size()) {
    const char32_t c = core::text::next_scalar(text, pos);
    if (core::text::is_white_space(c)) {
      finish();
      continue;
    }
    in_word = true;
    const bool is_upper = core::text::is_uppercase(c);
    if (is_upper) ++upper;
    if (core::text::is_alphabetic(c) && !is_upper) disqualified = true;
  }
  // Closes a word that runs to the end of the text.
  finish();
  return words;
}

bool from_name_email_differs(std::string_view from_name, std::string_view from_domain) {
  re2::StringPiece input(from_name.data(), from_name.size());
  re2::StringPiece domain;
  // Each match consumes input up to its end, so every address is tried in turn. The first mismatch
  // returns true; a name with no address returns false.
  while (RE2::FindAndConsume(&input, email_pattern(), &domain)) {
    // After lower-casing and dropping trailing dots, the domain must equal from_domain exactly, so
    // "mail.example.com" against "example.com" counts as different.
    std::string d = core::text::to_lower(std::string_view(domain.data(), domain.size()));
    while (!d.empty() && d.back() == '.') d.pop_back();
    if (d != from_domain) return true;
  }
  return false;
}

std::optional<std::string_view> brand_spelled_alike(std::string_view word, const data::FeatureData& data) {
  const std::string lower = core::text::to_lower(word);
  const size_t chars = core::text::scalar_count(lower);
  // Empty words and words at or beyond the lookalike label limit are rejected before a skeleton is
  // built.
  if (chars == 0 || chars >= lookalike::MAX_LABEL_CHARS) return std::nullopt;
  if (data.brand_set.contains(lower)) return std::nullopt;  // a brand imitates no brand
  const std::string skeleton = data::skeleton(data.confusables, lower);
  // The length limit is measured on the skeleton, not on the word.
  if (core::text::scalar_count(skeleton) <= MAX_SHORT_SKELETON) return std::nullopt;
  const auto it = data.skeleton_index.find(skeleton);
  if (it == data.skeleton_index.end() || it->second.empty()) return std::nullopt;
  // The view points into data.brands, so it stays valid only as long as data.
  return data.brands[it->second.front()];
}

bool from_name_names_other_brand(std::string_view from_name, std::string_view sender_label,
                                 const data::FeatureData& data) {
  size_t pos = 0, word_start = 0;
  auto check = [&](std::string_view word) {
    std::string t(trim_punctuation(word));
    if (t.empty()) return false;
    const std::string l = core::text::to_lower(t);
    // An exact brand name decides the word at once: it flags only when it differs from
    // sender_label and is never also tested as a lookalike.
    if (data.brand_set.contains(l)) return l != sender_label;
    const auto brand = brand_spelled_alike(t, data);
    return brand && *brand != sender_label;
  };
  while (pos < from_name.size()) {
    const size_t at = pos;
    // at is the byte offset before the scalar just read, so a white-space scalar ends the word at
    // at and the next word starts after it. Runs of white space give empty spans, which at >
    // word_start skips.
    const char32_t c = core::text::next_scalar(from_name, pos);
    if (!core::text::is_white_space(c)) continue;
    if (at > word_start && check(from_name.substr(word_start, at - word_start))) return true;
    word_start = pos;
  }
  // The last word has no white space after it and is checked here.
  return from_name.size() > word_start && check(from_name.substr(word_start));
}

FeatureVector build(const VectorInput& in, const data::FeatureData& data) {
  const mail::ParsedMessage& m = in.message;
  const std::string& from_domain = m.from_domain;
  const std::string sender_registrable = registrable_or_empty(data, from_domain);
  const std::string sender_label = registrable_label_of(from_domain, data);
  const uint64_t visible_chars = core::text::scalar_count(in.visible.text);
  const uint64_t hidden_chars = core::text::scalar_count(in.hidden.text);
  const uint64_t word_count = in.visible.words.size();

  auto header_domain_misaligned = [&](const std::string& domain) {
    // An absent header domain never flags. A present one is compared through aligned_with_sender
    // by its registrable domain, which may be empty.
    return !domain.empty() && !data::aligned_with_sender(data, registrable_or_empty(data, domain), sender_registrable);
  };

  namespace F = feature;
  // Value-initialised, so every slot starts at 0 before it is assigned.
  FeatureVector v{};

  v[F::spf_pass] = flag(m.spf == AuthResult::pass);
  // Softfail counts as an SPF failure.
  v[F::spf_fail] = flag(m.spf == AuthResult::fail || m.spf == AuthResult::softfail);
  v[F::dkim_pass] = flag(m.dkim == AuthResult::pass);
  v[F::dkim_fail] = flag(m.dkim == AuthResult::fail);
  v[F::dmarc_pass] = flag(m.dmarc == AuthResult::pass);
  v[F::dmarc_fail] = flag(m.dmarc == AuthResult::fail);
  // Set only when none of the three checks reported any result.
  v[F::auth_unknown] =
      flag(m.spf == AuthResult::unknown && m.dkim == AuthResult::unknown && m.dmarc == AuthResult::unknown);
  // No e-mail service provider exemption here: a reply goes to that domain.
  const std::string reply_registrable = registrable_or_empty(data, m.reply_to_domain);
  // Exact registrable-domain comparison: a reply-to host without a registrable domain always
  // flags, as does any other registrable domain.
  v[F::reply_to_differs] =
      flag(!m.reply_to_domain.empty() && (reply_registrable.empty() || reply_registrable != sender_registrable));
  v[F::return_path_differs] = flag(header_domain_misaligned(m.return_path_domain));
  v[F::message_id_differs] = flag(header_domain_misaligned(m.message_id_domain));
  v[F::from_name_has_email] = flag(in.from_name.text.find('@') != std::string::npos);
  v[F::from_name_email_differs] = flag(from_name_email_differs(in.from_name.text, from_domain));
  v[F::from_name_brand_lookalike] = flag(from_name_names_other_brand(in.from_name.text, sender_label, data));
  v[F::from_domain_brand_lookalike] =
      flag(!sender_label.empty() && lookalike::brand_lookalike(sender_label, data).has_value());
  v[F::from_domain_freemail] = flag(data.freemail.contains(from_domain));
  v[F::hop_count] = log1p_count(m.hop_count);
  // With the skew clamped to 72 hours, 36 hours in either direction gives 0.5, and the value stays
  // within 0..1.
  v[F::date_skew_abs] = static_cast<float>(std::abs(static_cast<double>(m.date_skew_hours)) / DATE_SKEW_SCALE);
  v[F::to_count] = log1p_count(m.to_count);
  v[F::to_count_zero] = flag(m.to_count == 0);
  v[F::has_list_unsubscribe] = flag(m.has_list_unsubscribe);
  v[F::has_precedence_bulk] = flag(m.has_precedence_bulk);
  v[F::x_mailer_present] = flag(m.x_mailer_present);

  const auto& urls = in.urls;
  auto any_url = [&urls](UrlFlag f) { return flag(any_of(urls, [f](const auto& u) { return u.flags.has(f); })); };
  // The views point into the URL records' own strings, which outlive the set.
  std::unordered_set<std::string_view> domains;
  uint32_t max_depth = 0;
  uint64_t foreign = 0;
  // Depth is taken from every URL. Only URLs with a registrable domain add to the domain set and
  // the foreign count.
  for (const auto& u : urls) {
    max_depth = std::max(max_depth, u.subdomain_depth);
    if (u.registrable_domain.empty()) continue;
    domains.insert(u.registrable_domain);
    if (!data::aligned_with_sender(data, u.registrable_domain, sender_registrable)) ++foreign;
  }
  v[F::url_count] = log1p_count(urls.size());
  v[F::url_unique_domains] = log1p_count(domains.size());
  v[F::url_any_ip] = any_url(UrlFlag::HostIsIp);
  v[F::url_any_punycode] = any_url(UrlFlag::HostIsPunycode);
  v[F::url_any_shortener] = any_url(UrlFlag::IsShortener);
  v[F::url_any_mismatch] = any_url(UrlFlag::DisplayHrefMismatch);
  // A negative index means no lookalike was found.
  v[F::url_any_brand_lookalike] = flag(any_of(urls, [](const auto& u) { return u.brand_lookalike >= 0; }));
  v[F::url_any_sender_lookalike] = flag(any_of(urls, [](const auto& u) { return u.sender_lookalike >= 0; }));
  v[F::url_any_at_authority] = any_url(UrlFlag::HasAtInAuthority);
  v[F::url_any_risky_tld] = any_url(UrlFlag::TldRisk);
  // Not log-scaled like the counts: this is the raw depth capped at 10.
  v[F::url_max_subdomain_depth] = static_cast<float>(std::min(max_depth, MAX_SUBDOMAIN_DEPTH));
  // The foreign count is per URL, and the denominator includes URLs without a registrable domain.
  // With 4 URLs, one without a registrable domain and two off-sender, the value is 2/4 = 0.5.
  v[F::url_domains_differ_from_sender] = ratio(foreign, urls.size());
  v[F::mailto_count] = log1p_count(in.mailto_count);

  const auto& atts = in.attachments;
  auto any_attachment = [&atts](AttachmentFlag f) {
    return flag(any_of(atts, [f](const auto& a) { return a.flags.has(f); }));
  };
  v[F::attachment_count] = log1p_count(atts.size());
  v[F::attachment_double_ext] = any_attachment(AttachmentFlag::DoubleExt);
  v[F::attachment_exec] = any_attachment(AttachmentFlag::Exec);
  v[F::attachment_archive] = any_attachment(AttachmentFlag::Archive);
  v[F::attachment_macro] = any_attachment(AttachmentFlag::Macro);
  v[F::attachment_html] = any_attachment(AttachmentFlag::Html);

  const auto& words = in.visible.words;
  v[F::visible_len] = log1p_count(visible_chars);
  v[F::hidden_len] = log1p_count(hidden_chars);
  // The +1 keeps the denominator above zero and the value below 1: 3 hidden and 0 visible
  // characters give 3/4 = 0.75.
  v[F::hidden_ratio] = ratio(hidden_chars, visible_chars + hidden_chars + 1);
  v[F::zero_width_count] = log1p_count(in.zero_width_count);
  // Shares are taken over the normaliser's visible word list; no words gives 0.
  auto word_share = [&words, word_count](auto test) {
    return ratio(static_cast<uint64_t>(std::count_if(words.begin(), words.end(), test)), word_count);
  };
  v[F::confusable_token_ratio] = word_share([](const auto& w) { return w.confusable; });
  v[F::mixed_script_token_ratio] = word_share([](const auto& w) { return w.mixed_script; });
  v[F::html_form_present] = flag(in.has_form);
  v[F::html_js_present] = flag(in.has_script);
  // Needs at least one image and fewer than 20 visible scalars.
  v[F::html_only_image] = flag(in.image_count > 0 && visible_chars < ONLY_IMAGE_MAX_VISIBLE);
  // '!' is a single byte, so counting bytes counts characters; the denominator counts scalars, not
  // bytes.
  v[F::exclamation_ratio] = ratio(std::count(in.visible.text.begin(), in.visible.text.end(), '!'), visible_chars);
  // The numerator splits the text on White_Space itself, while the denominator is the normaliser's
  // word count.
  v[F::caps_word_ratio] = ratio(caps_word_count(in.visible.text), word_count);
  v[F::first_contact] = flag(in.history.first_contact);
  v[F::name_seen_other_domain] = flag(in.history.name_seen_other_domain);
  v[F::prior_message_count] = log1p_count(in.history.prior_message_count);
  return v;
}

}  // namespace features::vector
