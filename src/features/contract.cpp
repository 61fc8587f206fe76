/*
 * Turns MessageFeatures into the JSON feature-contract document and prints it pretty-formatted
 * with a trailing newline. Private helpers map URLs, attachments and headers to objects, and flag
 * sets to objects with one boolean per flag word. The public writers build arrays from them.
 * contract_document then rounds each numeric feature value to five decimals and writes null where
 * the result is not finite.
 */
#include "features/contract.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace features {
namespace {

using json = core::json::Value;

// Every flag as a key with a boolean value.
template <typename Flag, size_t N>
json flags_json(const core::FlagSet<Flag>& set, const std::array<std::string_view, N>& keys) {
  json out = json::object();
  // Key i names flag i, so each key array must list its words in enum order.
  for (size_t i = 0; i < N; ++i) out[std::string(keys[i])] = set.has(static_cast<Flag>(i));
  return out;
}

json url_json(const url::UrlFeatures& u) {
  json o = {
      {"brand_lookalike", u.brand_lookalike},
      {"brand_lookalike_target", u.brand_lookalike_target},
      {"display_text", u.display_text},
      {"flags", flags_json(u.flags, url::URL_FLAG_KEYS)},
      {"fragment_present", u.fragment_present},
      {"host", u.host},
      {"href", u.href},
      {"path", u.path},
      {"path_depth", u.path_depth},
      {"port", u.port},
      {"query_len", u.query_len},
      {"registrable_domain", u.registrable_domain},
      {"scheme", u.scheme},
      {"sender_lookalike", u.sender_lookalike},
      {"subdomain_depth", u.subdomain_depth},
  };
  // Written only when it has positions, so documents without one have no such key.
  if (!u.lookalike_diff_positions.empty()) o["lookalike_diff_positions"] = u.lookalike_diff_positions;
  return o;
}

json attachment_json(const attachments::AttachmentFeatures& a) {
  return json{
      {"filename", a.filename},
      {"flags", flags_json(a.flags, attachments::ATTACHMENT_FLAG_WORDS)},
      {"mime", a.mime},
      {"size", a.size},
  };
}

json headers_json(const HeaderSummary& h) {
  return json{
      {"date_skew_hours", h.date_skew_hours},
      {"dkim", std::string(mail::auth_result_word(h.dkim))},
      {"dmarc", std::string(mail::auth_result_word(h.dmarc))},
      {"from_addr", h.from_addr},
      {"from_domain", h.from_domain},
      {"from_name", h.from_name},
      {"has_list_unsubscribe", h.has_list_unsubscribe},
      {"has_precedence_bulk", h.has_precedence_bulk},
      {"hop_count", h.hop_count},
      {"message_id_domain", h.message_id_domain},
      {"reply_to_domain", h.reply_to_domain},
      {"return_path_domain", h.return_path_domain},
      {"sender_domain", h.sender_domain},
      {"spf", std::string(mail::auth_result_word(h.spf))},
      {"subject", h.subject},
      {"to_count", h.to_count},
      {"x_mailer_present", h.x_mailer_present},
  };
}

}  // namespace

json write_urls_json(std::span<const url::UrlFeatures> urls) {
  json out = json::array();
  for (const auto& u : urls) out.push_back(url_json(u));
  return out;
}

json write_attachments_json(std::span<const attachments::AttachmentFeatures> attachments) {
  json out = json::array();
  for (const auto& a : attachments) out.push_back(attachment_json(a));
  return out;
}

json write_html_json(const HtmlStats& html) {
  return json{{"form_present", html.form_present}, {"img_count", html.img_count}, {"js_present", html.js_present}};
}

json write_feature_values_json(const FeatureVector& features) {
  json out = json::array();
  for (float f : features) {
    out.push_back(core::json::from_f32(f));
  }
  return out;
}

json write_feature_names_json(std::span<const std::string> names) {
  json out = json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

// Prints with "%.5f" and parses the text back. Example: 0.123456 becomes "0.12346" and then
// 0.12346.
double round_feature_value(double value) {
  // glibc's printf rounds the exact binary value, so exact ties go to even.
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.5f", value);
  // On a formatting error or output too long for the buffer, the value is returned unrounded.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return value;
  char* end = nullptr;
  const double back = std::strtod(buf, &end);
  // Returns the original value when strtod consumed nothing. For infinity the text "inf" parses
  // back to infinity, and the caller nulls it.
  return end == buf ? value : back;
}

json contract_document(const MessageFeatures& f) {
  json doc = {
      {"attachments", write_attachments_json(f.attachments)},
      {"contract_version", f.contract_version},
      {"feature_names", write_feature_names_json(f.feature_names)},
      {"features", write_feature_values_json(f.features)},
      {"headers", headers_json(f.headers)},
      {"hidden_text", f.hidden_text},
      {"html", write_html_json(f.html)},
      {"mailto_count", f.mailto_count},
      {"urls", write_urls_json(f.urls)},
      {"visible_text", f.visible_text},
      {"zero_width_count", f.zero_width_count},
  };
  for (auto& v : doc["features"]) {
    // Entries that are not numbers are left as written.
    if (!v.is_number()) continue;
    const double rounded = round_feature_value(v.get<double>());
    // NaN and infinity become null.
    if (std::isfinite(rounded))
      v = rounded;
    else
      v = nullptr;
  }
  return doc;
}

std::string contract_text(const MessageFeatures& features) {
  // The document ends with one newline after the pretty-printed JSON.
  return core::json::write(contract_document(features), core::json::Pretty::Yes) + "\n";
}

}  // namespace features
