#pragma once
// The 55 structural features a model reads beside the token sequence.
//
// The order, the names and each value's scaling belong to the model-interface
// contract (CONTRACT_VERSION): reordering or rescaling anything here means a
// new contract version and retrained models.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "features/attachments.h"
#include "features/normalize.h"
#include "features/sender_history.h"
#include "features/url.h"
#include "mail/message.h"

namespace features {

inline constexpr size_t FEATURE_COUNT = 55;

inline constexpr std::array<std::string_view, FEATURE_COUNT> FEATURE_NAMES = {
    "spf_pass",
    "spf_fail",
    "dkim_pass",
    "dkim_fail",
    "dmarc_pass",
    "dmarc_fail",
    "auth_unknown",
    "reply_to_differs",
    "return_path_differs",
    "message_id_differs",
    "from_name_has_email",
    "from_name_email_differs",
    "from_name_brand_lookalike",
    "from_domain_brand_lookalike",
    "from_domain_freemail",
    "hop_count",
    "date_skew_abs",
    "to_count",
    "to_count_zero",
    "has_list_unsubscribe",
    "has_precedence_bulk",
    "x_mailer_present",
    "url_count",
    "url_unique_domains",
    "url_any_ip",
    "url_any_punycode",
    "url_any_shortener",
    "url_any_mismatch",
    "url_any_brand_lookalike",
    "url_any_sender_lookalike",
    "url_any_at_authority",
    "url_any_risky_tld",
    "url_max_subdomain_depth",
    "url_domains_differ_from_sender",
    "mailto_count",
    "attachment_count",
    "attachment_double_ext",
    "attachment_exec",
    "attachment_archive",
    "attachment_macro",
    "attachment_html",
    "visible_len",
    "hidden_len",
    "hidden_ratio",
    "zero_width_count",
    "confusable_token_ratio",
    "mixed_script_token_ratio",
    "html_form_present",
    "html_js_present",
    "html_only_image",
    "exclamation_ratio",
    "caps_word_ratio",
    "first_contact",
    "name_seen_other_domain",
    "prior_message_count",
};

// 32-bit values in FEATURE_NAMES order; also the model input "structural_features".
using FeatureVector = std::array<float, FEATURE_COUNT>;

// The position of a feature, looked up by name when compiling: a name that is not
// in FEATURE_NAMES does not compile.
consteval size_t feature_index(std::string_view name) {
  for (size_t i = 0; i < FEATURE_NAMES.size(); ++i)
    if (FEATURE_NAMES[i] == name) return i;
  throw "not a feature name";
}

consteval bool names_distinct() {
  for (size_t i = 0; i < FEATURE_NAMES.size(); ++i)
    for (size_t j = i + 1; j < FEATURE_NAMES.size(); ++j)
      if (FEATURE_NAMES[i] == FEATURE_NAMES[j]) return false;
  return true;
}
static_assert(names_distinct());

// Every feature's position by its name.
namespace feature {
inline constexpr size_t spf_pass = feature_index("spf_pass");
inline constexpr size_t spf_fail = feature_index("spf_fail");
inline constexpr size_t dkim_pass = feature_index("dkim_pass");
inline constexpr size_t dkim_fail = feature_index("dkim_fail");
inline constexpr size_t dmarc_pass = feature_index("dmarc_pass");
inline constexpr size_t dmarc_fail = feature_index("dmarc_fail");
inline constexpr size_t auth_unknown = feature_index("auth_unknown");
inline constexpr size_t reply_to_differs = feature_index("reply_to_differs");
inline constexpr size_t return_path_differs = feature_index("return_path_differs");
inline constexpr size_t message_id_differs = feature_index("message_id_differs");
inline constexpr size_t from_name_has_email = feature_index("from_name_has_email");
inline constexpr size_t from_name_email_differs = feature_index("from_name_email_differs");
inline constexpr size_t from_name_brand_lookalike = feature_index("from_name_brand_lookalike");
inline constexpr size_t from_domain_brand_lookalike = feature_index("from_domain_brand_lookalike");
inline constexpr size_t from_domain_freemail = feature_index("from_domain_freemail");
inline constexpr size_t hop_count = feature_index("hop_count");
inline constexpr size_t date_skew_abs = feature_index("date_skew_abs");
inline constexpr size_t to_count = feature_index("to_count");
inline constexpr size_t to_count_zero = feature_index("to_count_zero");
inline constexpr size_t has_list_unsubscribe = feature_index("has_list_unsubscribe");
inline constexpr size_t has_precedence_bulk = feature_index("has_precedence_bulk");
inline constexpr size_t x_mailer_present = feature_index("x_mailer_present");
inline constexpr size_t url_count = feature_index("url_count");
inline constexpr size_t url_unique_domains = feature_index("url_unique_domains");
inline constexpr size_t url_any_ip = feature_index("url_any_ip");
inline constexpr size_t url_any_punycode = feature_index("url_any_punycode");
inline constexpr size_t url_any_shortener = feature_index("url_any_shortener");
inline constexpr size_t url_any_mismatch = feature_index("url_any_mismatch");
inline constexpr size_t url_any_brand_lookalike = feature_index("url_any_brand_lookalike");
inline constexpr size_t url_any_sender_lookalike = feature_index("url_any_sender_lookalike");
inline constexpr size_t url_any_at_authority = feature_index("url_any_at_authority");
inline constexpr size_t url_any_risky_tld = feature_index("url_any_risky_tld");
inline constexpr size_t url_max_subdomain_depth = feature_index("url_max_subdomain_depth");
inline constexpr size_t url_domains_differ_from_sender = feature_index("url_domains_differ_from_sender");
inline constexpr size_t mailto_count = feature_index("mailto_count");
inline constexpr size_t attachment_count = feature_index("attachment_count");
inline constexpr size_t attachment_double_ext = feature_index("attachment_double_ext");
inline constexpr size_t attachment_exec = feature_index("attachment_exec");
inline constexpr size_t attachment_archive = feature_index("attachment_archive");
inline constexpr size_t attachment_macro = feature_index("attachment_macro");
inline constexpr size_t attachment_html = feature_index("attachment_html");
inline constexpr size_t visible_len = feature_index("visible_len");
inline constexpr size_t hidden_len = feature_index("hidden_len");
inline constexpr size_t hidden_ratio = feature_index("hidden_ratio");
inline constexpr size_t zero_width_count = feature_index("zero_width_count");
inline constexpr size_t confusable_token_ratio = feature_index("confusable_token_ratio");
inline constexpr size_t mixed_script_token_ratio = feature_index("mixed_script_token_ratio");
inline constexpr size_t html_form_present = feature_index("html_form_present");
inline constexpr size_t html_js_present = feature_index("html_js_present");
inline constexpr size_t html_only_image = feature_index("html_only_image");
inline constexpr size_t exclamation_ratio = feature_index("exclamation_ratio");
inline constexpr size_t caps_word_ratio = feature_index("caps_word_ratio");
inline constexpr size_t first_contact = feature_index("first_contact");
inline constexpr size_t name_seen_other_domain = feature_index("name_seen_other_domain");
inline constexpr size_t prior_message_count = feature_index("prior_message_count");
}  // namespace feature

// A flag feature counts as set from this value up.
inline constexpr float FLAG_SET_FROM = 0.5f;

// Whether the vector has feature `index` and it is at least `limit`; a shorter
// vector (from another contract) leaves the rule out.
inline bool feature_at_least(std::span<const float> values, size_t index, float limit) {
  return index < values.size() && values[index] >= limit;
}
inline bool flag_set(std::span<const float> values, size_t index) {
  return feature_at_least(values, index, FLAG_SET_FROM);
}

namespace vector {

// What build() reads; message feature extraction prepares it. References only:
// the caller keeps everything alive for the call.
struct VectorInput {
  const std::vector<url::UrlFeatures>& urls;
  const std::vector<attachments::AttachmentFeatures>& attachments;
  uint64_t zero_width_count = 0;
  uint64_t mailto_count = 0;
  uint64_t image_count = 0;
  const mail::ParsedMessage& message;
  const normalize::NormalizedText& visible;
  const normalize::NormalizedText& hidden;
  const normalize::NormalizedText& from_name;
  SenderHistory history;
  bool has_form = false;
  bool has_script = false;
};

// Never fails; every value is finite.
FeatureVector build(const VectorInput& input, const data::FeatureData& data);

// Parts of build() with rules subtle enough to test on their own.

// Maximal runs of non-White_Space characters whose letters are all upper case
// and which hold at least three upper-case characters.
uint64_t caps_word_count(std::string_view text);
// Whether some address in the display name has a domain other than `from_domain`.
bool from_name_email_differs(std::string_view from_name, std::string_view from_domain);
// The brand that brand_lookalike would match at distance 0: the earliest brand
// with the word's skeleton. Found with one index look-up instead of a pass over
// every brand, so a display name of many thousand words stays cheap.
std::optional<std::string_view> brand_spelled_alike(std::string_view word, const data::FeatureData& data);
// Whether some word of the display name names a brand other than `sender_label`.
bool from_name_names_other_brand(std::string_view from_name, std::string_view sender_label,
                                 const data::FeatureData& data);

}  // namespace vector
}  // namespace features
