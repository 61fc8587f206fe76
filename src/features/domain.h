#pragma once
// Registrable domains by the public suffix list, and what counts as the sender's own.
// Domain comparisons are exact byte comparisons of lower-case ASCII text.
#include <optional>
#include <string>
#include <string_view>

#include "features/data.h"

namespace features::data {

// The public suffix plus one label, or none for an empty host, an IP literal, or a
// host that is itself a public suffix. Only A-Z are lower-cased: an internationalised
// host must go through url::host_to_ascii first to meet its "xn--" rules. A trailing
// dot stays as an empty last label.
std::optional<std::string> registrable_domain(const FeatureData& data, std::string_view host);

// False for an empty domain; true when it equals the sender's registrable domain or
// is an e-mail service provider's domain. Both sides are registrable domains.
bool aligned_with_sender(const FeatureData& data, std::string_view domain,
                         std::string_view sender_registrable);

// A single label that is one of the plain rules ("com", "uk").
bool is_known_tld(const PublicSuffixRules& rules, std::string_view label);

}  // namespace features::data

namespace features {

// First label of the host's registrable domain, punycode-decoded; empty when the
// host has no registrable domain. This is the label lookalike matching compares.
std::string registrable_label_of(std::string_view host, const data::FeatureData& data);

}  // namespace features
