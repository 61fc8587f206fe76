#pragma once
// The contract document: what feature extraction made of one message, in the
// stable JSON form the `contract` command prints. Objects are written with
// their keys in byte order.
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "features/message_features.h"

namespace features {

core::json::Value write_urls_json(std::span<const url::UrlFeatures> urls);
core::json::Value write_attachments_json(std::span<const attachments::AttachmentFeatures> attachments);
core::json::Value write_html_json(const HtmlStats& html);
// Each value widened exactly to double; a value that is not finite becomes null.
core::json::Value write_feature_values_json(const FeatureVector& features);
core::json::Value write_feature_names_json(std::span<const std::string> names);

// Feature values rounded to five decimals: formatted "%.5f" (exact ties to
// even), read back as double; a result that is not finite becomes null.
double round_feature_value(double value);

// The eleven-key document. Never fails.
core::json::Value contract_document(const MessageFeatures& features);

// The document written with two-space indentation and a final line feed.
std::string contract_text(const MessageFeatures& features);

}  // namespace features
