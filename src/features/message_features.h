#pragma once
// Entry to feature extraction: one message's normalised texts, header summary,
// URLs, attachments, HTML statistics and feature vector.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "features/attachments.h"
#include "features/normalize.h"
#include "features/sender_history.h"
#include "features/url.h"
#include "features/vector.h"
#include "mail/message.h"
#include "render/rendered.h"

namespace features {

// Version of the model-interface contract (feature vector, names, input
// layout). Stored with a line feed; every user trims it.
inline constexpr std::string_view CONTRACT_VERSION = "0.5.0\n";
// CONTRACT_VERSION without surrounding white space.
inline std::string contract_version() { return core::text::trim_space(CONTRACT_VERSION); }

// The message's header summary with the display name and subject normalised.
using HeaderSummary = mail::HeaderSummary;

// Whether a receiving server found SPF failing (or soft-failing), DKIM or DMARC failing.
bool authentication_failed(const HeaderSummary& headers);

struct HtmlStats {
  bool form_present = false;
  bool js_present = false;
  uint64_t img_count = 0;
  bool operator==(const HtmlStats&) const = default;
};

// Owns every text and list; `headers` holds copies, so it stays valid whatever
// later happens to `message`.
struct MessageFeatures {
  std::string contract_version;
  HeaderSummary headers;
  std::string visible_text;
  std::string hidden_text;
  uint64_t zero_width_count = 0;  // invisible characters removed from all texts
  uint64_t mailto_count = 0;
  std::vector<url::UrlFeatures> urls;
  std::vector<attachments::AttachmentFeatures> attachments;
  HtmlStats html;
  FeatureVector features{};
  std::vector<std::string> feature_names;
  mail::ParsedMessage message;
  render::Rendered rendered;
  normalize::NormalizedText visible_norm;
  normalize::NormalizedText hidden_norm;
  normalize::NormalizedText from_name_norm;
  normalize::NormalizedText subject_norm;
};

// Takes the parsed message and its rendering over. Never fails.
MessageFeatures extract(mail::ParsedMessage message, render::Rendered rendered, const SenderHistory& history);

// Parses and renders raw RFC 822 bytes, then extracts. Never fails.
MessageFeatures analyse_message(std::string_view raw, const SenderHistory& history);

}  // namespace features
