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

// Positions of the features that code outside the vector reads by index.
namespace feature {
inline constexpr size_t reply_to_differs = 7;
inline constexpr size_t return_path_differs = 8;
inline constexpr size_t from_name_brand_lookalike = 12;
inline constexpr size_t from_domain_freemail = 14;
inline constexpr size_t hidden_ratio = 43;
inline constexpr size_t confusable_token_ratio = 45;
inline constexpr size_t html_only_image = 49;
inline constexpr size_t first_contact = 52;
inline constexpr size_t name_seen_other_domain = 53;
inline constexpr size_t prior_message_count = 54;
}  // namespace feature

static_assert(FEATURE_NAMES[feature::reply_to_differs] == "reply_to_differs");
static_assert(FEATURE_NAMES[feature::return_path_differs] == "return_path_differs");
static_assert(FEATURE_NAMES[feature::from_name_brand_lookalike] == "from_name_brand_lookalike");
static_assert(FEATURE_NAMES[feature::from_domain_freemail] == "from_domain_freemail");
static_assert(FEATURE_NAMES[feature::hidden_ratio] == "hidden_ratio");
static_assert(FEATURE_NAMES[feature::confusable_token_ratio] == "confusable_token_ratio");
static_assert(FEATURE_NAMES[feature::html_only_image] == "html_only_image");
static_assert(FEATURE_NAMES[feature::first_contact] == "first_contact");
static_assert(FEATURE_NAMES[feature::name_seen_other_domain] == "name_seen_other_domain");
static_assert(FEATURE_NAMES[feature::prior_message_count] == "prior_message_count");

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
