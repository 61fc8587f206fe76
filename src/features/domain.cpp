/*
 * Finds a host's registrable domain by matching its suffixes against the parsed public suffix
 * rules, and derives from it the label that lookalike matching compares. The host is lower-cased
 * in ASCII and split into label offsets. Suffixes are tried from the longest allowed down to one
 * label; the first exception, plain rule or wildcard that matches fixes the suffix length, and one
 * more label is kept.
 */
#include "features/domain.h"

#include <algorithm>
#include <vector>

#include "features/url_host.h"

namespace features::data {
namespace {

// Byte offsets where each label starts; a trailing or doubled dot gives an empty label.
std::vector<size_t> label_starts(std::string_view host) {
  // "a.b" gives {0, 2}; "a." gives {0, 2} too, with an empty last label.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < host.size(); ++i)
    if (host[i] == '.') starts.push_back(i + 1);
  return starts;
}

}  // namespace

std::optional<std::string> registrable_domain(const FeatureData& data, std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (url::host_is_ip(lower)) return std::nullopt;

  const PublicSuffixRules& psl = data.public_suffixes;
  const std::string_view h = lower;
  const std::vector<size_t> starts = label_starts(h);
  const size_t n = starts.size();
  // Longest suffix first; no rule has more than max_labels labels, so shorter
  // start positions cannot match and are not tried.
  size_t suffix_labels = 1;  // the implicit "*" rule
  // For example, n = 5 and max_labels = 3 give first = 2, so only the three-, two- and one-label
  // suffixes are tried.
  const size_t first = n > psl.max_labels ? n - static_cast<size_t>(psl.max_labels) : 0;
  for (size_t j = first; j < n; ++j) {
    const std::string_view s = h.substr(starts[j]);
    const size_t k = n - j;
    if (psl.exceptions.contains(s)) {
      // An exception's suffix is the rule minus its first label, so one label fewer.
      suffix_labels = k - 1;
      break;
    }
    if (psl.rules.contains(s)) {
      suffix_labels = k;
      break;
    }
    // "*.X" covers this k-label suffix when the suffix one label shorter is X.
    if (k > 1 && psl.wildcards.contains(h.substr(starts[j + 1]))) {
      suffix_labels = k;
      break;
    }
  }
  if (n <= suffix_labels) return std::nullopt;
  return std::string(h.substr(starts[n - suffix_labels - 1]));
}

bool aligned_with_sender(const FeatureData& data, std::string_view domain, std::string_view sender_registrable) {
  if (domain.empty()) return false;
  if (domain == sender_registrable) return true;
  return data.email_service_providers.contains(domain);
}

bool is_known_tld(const PublicSuffixRules& rules, std::string_view label) {
  if (label.find('.') != std::string_view::npos) return false;
  return rules.rules.contains(label);
}

}  // namespace features::data

namespace features {

std::string registrable_label_of(std::string_view host, const data::FeatureData& data) {
  const auto domain = data::registrable_domain(data, host);
  if (!domain) return {};
  return url::decode_punycode(std::string_view(*domain).substr(0, domain->find('.')));
}

}  // namespace features
