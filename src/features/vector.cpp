#include "features/vector.h"

#include <re2/re2.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "core/text.h"
#include "features/domain.h"
#include "features/lookalike.h"
#include "features/skeleton.h"

namespace features::vector {
namespace {

using mail::AuthResult;

// A subdomain depth beyond this carries no more signal and would dominate the scale.
constexpr uint32_t MAX_SUBDOMAIN_DEPTH = 10;
// Date skew is clamped to +-72 hours by the parser; this maps it onto 0..1.
constexpr double DATE_SKEW_SCALE = 72.0;
// Skeletons this short match too much to name a brand.
constexpr size_t MAX_SHORT_SKELETON = 3;
// Below this many visible characters an image-bearing message is "only an image".
constexpr uint64_t ONLY_IMAGE_MAX_VISIBLE = 20;

float flag(bool b) { return b ? 1.0f : 0.0f; }
float log1p_count(uint64_t n) { return static_cast<float>(std::log1p(static_cast<double>(n))); }
float ratio(uint64_t num, uint64_t den) {
  return den == 0 ? 0.0f : static_cast<float>(static_cast<double>(num) / static_cast<double>(den));
}

// Any character other than space, LF, '@', '<', '>', '"', '\'', '(' and ')'.
const RE2& email_pattern() {
  static const RE2 re(R"re([^ \n@<>"'()]+@([^ \n@<>"'()]+))re");
  if (!re.ok()) std::abort();  // a fixed pattern: only a programming error gets here
  return re;
}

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
  finish();
  return words;
}

bool from_name_email_differs(std::string_view from_name, std::string_view from_domain) {
  re2::StringPiece input(from_name.data(), from_name.size());
  re2::StringPiece domain;
  while (RE2::FindAndConsume(&input, email_pattern(), &domain)) {
    std::string d = core::text::to_lower(std::string_view(domain.data(), domain.size()));
    while (!d.empty() && d.back() == '.') d.pop_back();
    if (d != from_domain) return true;
  }
  return false;
}

std::optional<std::string_view> brand_spelled_alike(std::string_view word, const data::FeatureData& data) {
  const std::string lower = core::text::to_lower(word);
  const size_t chars = core::text::scalar_count(lower);
  if (chars == 0 || chars >= lookalike::MAX_LABEL_CHARS) return std::nullopt;
  if (data.brand_set.contains(lower)) return std::nullopt;  // a brand imitates no brand
  const std::string skeleton = data::skeleton(data.confusables, lower);
  if (core::text::scalar_count(skeleton) <= MAX_SHORT_SKELETON) return std::nullopt;
  const auto it = data.skeleton_index.find(skeleton);
  if (it == data.skeleton_index.end() || it->second.empty()) return std::nullopt;
  return data.brands[it->second.front()];
}

bool from_name_names_other_brand(std::string_view from_name, std::string_view sender_label,
                                 const data::FeatureData& data) {
  size_t pos = 0, word_start = 0;
  auto check = [&](std::string_view word) {
    std::string t(trim_punctuation(word));
    if (t.empty()) return false;
    const std::string l = core::text::to_lower(t);
    if (data.brand_set.contains(l)) return l != sender_label;
    const auto brand = brand_spelled_alike(t, data);
    return brand && *brand != sender_label;
  };
  while (pos < from_name.size()) {
    const size_t at = pos;
    const char32_t c = core::text::next_scalar(from_name, pos);
    if (!core::text::is_white_space(c)) continue;
    if (at > word_start && check(from_name.substr(word_start, at - word_start))) return true;
    word_start = pos;
  }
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
    return !domain.empty() && !data::aligned_with_sender(data, registrable_or_empty(data, domain), sender_registrable);
  };

  FeatureVector v{};
  size_t i = 0;
  auto put = [&](float value) { v[i++] = value; };

  put(flag(m.spf == AuthResult::pass));
  put(flag(m.spf == AuthResult::fail || m.spf == AuthResult::softfail));
  put(flag(m.dkim == AuthResult::pass));
  put(flag(m.dkim == AuthResult::fail));
  put(flag(m.dmarc == AuthResult::pass));
  put(flag(m.dmarc == AuthResult::fail));
  put(flag(m.spf == AuthResult::unknown && m.dkim == AuthResult::unknown && m.dmarc == AuthResult::unknown));
  // No e-mail service provider exemption here: a reply goes to that domain.
  const std::string reply_registrable = registrable_or_empty(data, m.reply_to_domain);
  put(flag(!m.reply_to_domain.empty() && (reply_registrable.empty() || reply_registrable != sender_registrable)));
  put(flag(header_domain_misaligned(m.return_path_domain)));
  put(flag(header_domain_misaligned(m.message_id_domain)));
  put(flag(in.from_name.text.find('@') != std::string::npos));
  put(flag(from_name_email_differs(in.from_name.text, from_domain)));
  put(flag(from_name_names_other_brand(in.from_name.text, sender_label, data)));
  put(flag(!sender_label.empty() && lookalike::brand_lookalike(sender_label, data).has_value()));
  put(flag(data.freemail.contains(from_domain)));
  put(log1p_count(m.hop_count));
  put(static_cast<float>(std::abs(static_cast<double>(m.date_skew_hours)) / DATE_SKEW_SCALE));
  put(log1p_count(m.to_count));
  put(flag(m.to_count == 0));
  put(flag(m.has_list_unsubscribe));
  put(flag(m.has_precedence_bulk));
  put(flag(m.x_mailer_present));

  const auto& urls = in.urls;
  std::unordered_set<std::string_view> domains;
  uint32_t max_depth = 0;
  uint64_t foreign = 0;
  for (const auto& u : urls) {
    max_depth = std::max(max_depth, u.subdomain_depth);
    if (u.registrable_domain.empty()) continue;
    domains.insert(u.registrable_domain);
    if (!data::aligned_with_sender(data, u.registrable_domain, sender_registrable)) ++foreign;
  }
  put(log1p_count(urls.size()));
  put(log1p_count(domains.size()));
  put(flag(any_of(urls, [](const auto& u) { return u.flags.host_is_ip; })));
  put(flag(any_of(urls, [](const auto& u) { return u.flags.host_is_punycode; })));
  put(flag(any_of(urls, [](const auto& u) { return u.flags.is_shortener; })));
  put(flag(any_of(urls, [](const auto& u) { return u.flags.display_href_mismatch; })));
  put(flag(any_of(urls, [](const auto& u) { return u.brand_lookalike >= 0; })));
  put(flag(any_of(urls, [](const auto& u) { return u.sender_lookalike >= 0; })));
  put(flag(any_of(urls, [](const auto& u) { return u.flags.has_at_in_authority; })));
  put(flag(any_of(urls, [](const auto& u) { return u.flags.tld_risk; })));
  put(static_cast<float>(std::min(max_depth, MAX_SUBDOMAIN_DEPTH)));
  put(ratio(foreign, urls.size()));
  put(log1p_count(in.mailto_count));

  const auto& atts = in.attachments;
  put(log1p_count(atts.size()));
  put(flag(any_of(atts, [](const auto& a) { return a.flags.double_ext; })));
  put(flag(any_of(atts, [](const auto& a) { return a.flags.exec; })));
  put(flag(any_of(atts, [](const auto& a) { return a.flags.archive; })));
  put(flag(any_of(atts, [](const auto& a) { return a.flags.macro; })));
  put(flag(any_of(atts, [](const auto& a) { return a.flags.html; })));

  const auto& words = in.visible.words;
  put(log1p_count(visible_chars));
  put(log1p_count(hidden_chars));
  put(ratio(hidden_chars, visible_chars + hidden_chars + 1));
  put(log1p_count(in.zero_width_count));
  put(ratio(std::count_if(words.begin(), words.end(), [](const auto& w) { return w.confusable; }), word_count));
  put(ratio(std::count_if(words.begin(), words.end(), [](const auto& w) { return w.mixed_script; }), word_count));
  put(flag(in.has_form));
  put(flag(in.has_script));
  put(flag(in.image_count > 0 && visible_chars < ONLY_IMAGE_MAX_VISIBLE));
  put(ratio(std::count(in.visible.text.begin(), in.visible.text.end(), '!'), visible_chars));
  put(ratio(caps_word_count(in.visible.text), word_count));
  put(flag(in.history.first_contact));
  put(flag(in.history.name_seen_other_domain));
  put(log1p_count(in.history.prior_message_count));
  assert(i == FEATURE_COUNT);
  return v;
}

}  // namespace features::vector
