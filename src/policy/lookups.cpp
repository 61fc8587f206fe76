/*
 * Answers read-only questions about a Policy. origin_allowed matches an origin exactly against
 * allowed_origins, with ASCII letters compared without case. sender_verdict normalises a domain
 * and looks it up in the block list and then the allow list, with subdomains included.
 * policy_view_json renders the policy as a JSON object, filling in the default thresholds when the
 * policy has none.
 */
#include "policy/lookups.h"

#include <string>

#include "core/text.h"
#include "policy/policy_json.h"

namespace policy {

namespace {

// `entry` equals `domain`, or `domain` ends with "." + `entry`.
bool domain_matches(std::string_view domain, std::string_view entry) {
  if (domain == entry) return true;
  // The dot check keeps suffix matches on label boundaries. For the entry example.com,
  // mail.example.com matches, but badexample.com does not, because the character before the suffix
  // is 'd' and not '.'.
  return domain.size() > entry.size() && domain.ends_with(entry) && domain[domain.size() - entry.size() - 1] == '.';
}

bool any_matches(const std::vector<std::string>& entries, std::string_view domain) {
  for (const auto& e : entries)
    if (domain_matches(domain, e)) return true;
  return false;
}

}  // namespace

bool origin_allowed(const Policy& policy, std::string_view origin) {
  std::string_view o = core::text::trim_white_space(origin);
  // This runs before the list is searched, so even an entry "null" cannot admit the opaque origin.
  if (o.empty() || core::text::iequals_ascii(o, "null")) return false;
  for (const auto& entry : policy.allowed_origins)
    if (core::text::iequals_ascii(o, entry)) return true;
  return false;
}

SenderStatus sender_verdict(const Policy& policy, std::string_view domain) {
  std::string_view d = core::text::trim_white_space(domain);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.empty()) return SenderStatus::None;
  // The domain is lowered into a copy, and each entry is then compared with it as stored, without
  // changing the entry's case.
  const std::string lower = core::text::ascii_lower(d);
  // The block list is checked first, so a domain covered by both lists is Blocked.
  if (any_matches(policy.block_senders, lower)) return SenderStatus::Blocked;
  if (any_matches(policy.allow_senders, lower)) return SenderStatus::Allowed;
  return SenderStatus::None;
}

core::json::Value policy_view_json(const Policy& policy) {
  // A policy without thresholds shows the defaults, so the view always carries both numbers.
  const Thresholds t = policy.thresholds.value_or(DEFAULT_THRESHOLDS);
  core::json::Value view = core::json::Value::object();
  view["allowed_origins"] = policy.allowed_origins;
  view["console_url"] = policy.console_url ? core::json::Value(*policy.console_url) : core::json::Value(nullptr);
  view["injection_threshold"] = core::json::from_f64(policy.injection_threshold);
  view["mode"] = std::string(to_text(policy.mode));
  view["reporting"] = std::string(to_text(policy.reporting));
  view["thresholds"] = {{"suspicious", core::json::from_f64(t.suspicious)},
                        {"dangerous", core::json::from_f64(t.dangerous)}};
  return view;
}

}  // namespace policy
