/*
 * Finds the web addresses of one message and turns each one into a record of its parts,
 * registrable domain, risk flags and brand or sender lookalikes. extract_urls first walks the
 * rendered links: web links go to analyse_url and mailto and tel links are only counted. It then
 * scans the visible and hidden URL text with a regex, skipping addresses that some anchor already
 * shows as its text. One UrlContext is shared by every call: its analysed set drops a repeated
 * href, its memo keeps lookalike answers per label, and the sender's label is computed on first
 * need.
 */
#include "features/url.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "core/text.h"
#include "features/domain.h"
#include "features/lookalike.h"
#include "features/normalize.h"
#include "features/url_host.h"

namespace features::url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// The scheme of an address: a letter, then scheme characters, up to a ':'.
std::optional<std::string_view> scheme_of(std::string_view url) {
  if (url.size() < 2 || !is_ascii_alpha(url[0])) return std::nullopt;
  for (size_t i = 1; i < url.size(); ++i) {
    if (url[i] == ':') return url.substr(0, i);
    if (!is_scheme_char(url[i])) return std::nullopt;
  }
  return std::nullopt;
}

// White_Space, U+2800, < > ( ) [ ] { } ' and " end an address in text. RE2's
// \s is ASCII only, so White_Space is spelled out.
const RE2& address_pattern() {
  static const RE2 re(
      "(?i)((?:https?://|www\\.)"
      "[^\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
      "\\x{205F}\\x{3000}\\x{2800}<>()\\[\\]{}'\"]+)");
  if (!re.ok()) std::abort();  // a fixed pattern: only a programming error gets here
  return re;
}

template <typename F>
void for_each_address(std::string_view text, F&& f) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // FindAndConsume moves input past each match, so addresses are visited left to right without
  // overlap; f returning false ends the walk.
  while (RE2::FindAndConsume(&input, address_pattern(), &match)) {
    if (!f(std::string_view(match.data(), match.size()))) return;
  }
}

// Removes White_Space and U+2800 from both ends, then every TAB, LF and CR.
std::string clean_link(std::string_view url) {
  std::string out;
  for (char c : core::text::trim_space(url))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

size_t count_char(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// Empty parts are kept: 'a..b' gives 'a', '', 'b', and an empty string gives one empty part. So a
// label count is always the dot count plus one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool host_has_punycode_label(std::string_view host) {
  for (auto label : split(host, '.'))
    if (label.size() > 3 && label.starts_with("xn--")) return true;
  return false;
}

// '/a//b/' splits into '', 'a', '', 'b', '' and counts 2.
uint32_t path_depth_of(std::string_view path) {
  uint32_t n = 0;
  for (auto seg : split(path, '/'))
    if (!seg.empty()) ++n;
  return n;
}

std::string registrable_or_empty(const data::FeatureData& data, std::string_view host) {
  auto r = data::registrable_domain(data, host);
  return r ? std::string(*r) : std::string();
}

// The label that lookalike matching judges: taken from the lower-cased host
// when it has the same labels as the ASCII form, so an internationalised host
// is judged by its own characters rather than its punycode.
std::string registrable_label(std::string_view host, std::string_view lower_host,
                              std::string_view registrable) {
  // For example, host 'mail.paypa1.com' with registrable 'paypa1.com' has 2 dots against 1, so
  // index 1 of lower_host is taken: 'paypa1'. When the two forms of the host differ in dot count,
  // their label positions cannot be matched, so the first label of the registrable domain is used
  // instead. Either way, the label is punycode-decoded.
  std::string_view label;
  const size_t host_dots = count_char(host, '.');
  if (count_char(lower_host, '.') == host_dots) {
    auto labels = split(lower_host, '.');
    const size_t index = host_dots - count_char(registrable, '.');
    if (index < labels.size()) label = labels[index];
  } else {
    label = registrable.substr(0, registrable.find('.'));
  }
  return std::string(decode_punycode(label));
}

const UrlContext::Lookalikes& lookalikes_of(const std::string& label, UrlContext& context) {
  // A memo hit returns early. References into an unordered_map stay valid across later inserts, so
  // a caller can keep the returned pair while further labels are added.
  if (auto it = context.lookalike_memo.find(label); it != context.lookalike_memo.end()) return it->second;
  if (!context.sender_label) context.sender_label = registrable_label_of(context.sender_domain, context.data);
  UrlContext::Lookalikes found;
  // An empty sender label skips the sender comparison, and only the brand search runs.
  if (!context.sender_label->empty())
    found.sender = lookalike::sender_lookalike(label, *context.sender_label, context.data);
  found.brand = lookalike::brand_lookalike(label, context.data);
  return context.lookalike_memo.emplace(label, std::move(found)).first->second;
}

void add_lookalikes(UrlFeatures& out, std::string_view lower_host, UrlContext& context) {
  // Distances stay -1 when nothing matches. Diff positions come from the brand match when there is
  // one, and otherwise from the sender match.
  if (out.registrable_domain.empty()) return;
  const std::string label = registrable_label(out.host, lower_host, out.registrable_domain);
  if (label.empty()) return;
  const auto& [brand, sender] = lookalikes_of(label, context);
  if (sender) out.sender_lookalike = static_cast<int32_t>(sender->distance);
  if (brand) {
    out.brand_lookalike = static_cast<int32_t>(brand->distance);
    out.brand_lookalike_target = brand->target;
    out.lookalike_diff_positions.assign(brand->diff_positions.begin(), brand->diff_positions.end());
  } else if (sender) {
    out.lookalike_diff_positions.assign(sender->diff_positions.begin(), sender->diff_positions.end());
  }
}

}  // namespace

UrlKind scheme_kind(std::string_view url) {
  if (url.empty()) return UrlKind::Other;
  if (auto scheme = scheme_of(url)) {
    if (core::text::iequals_ascii(*scheme, "http") || core::text::iequals_ascii(*scheme, "https")) return UrlKind::Web;
    if (core::text::iequals_ascii(*scheme, "tel") || core::text::iequals_ascii(*scheme, "mailto"))
      return UrlKind::Contact;
    return UrlKind::Other;
  }
  if (url.size() > 3 && core::text::iequals_ascii(url.substr(0, 4), "www.")) return UrlKind::Web;
  return UrlKind::Other;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // At most five digits, so the value stays below 100,000 and cannot overflow. '70000' reads as 0
  // but still counts as a port, so split_url cuts ':70000' off the host. Empty or non-digit text
  // gives nullopt, and the colon stays in the host.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value > 65535 ? uint16_t{0} : static_cast<uint16_t>(value);
}

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest_view = url;
  const auto scheme = scheme_of(url);
  if (scheme) {
    parts.scheme = core::text::ascii_lower(*scheme);
    rest_view = url.substr(scheme->size() + 1);
  }
  std::string rest(rest_view);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string_view r = rest;
  if (scheme) r.remove_prefix(std::min(r.find_first_not_of('/'), r.size()));

  // The authority ends at the first '/', '?' or '#'. The remainder is split at its first '#', then
  // at the first '?' before that; query_len counts scalars, not bytes.
  const size_t auth_end = std::min(r.find_first_of("/?#"), r.size());
  std::string_view authority = r.substr(0, auth_end);
  std::string_view remainder = r.substr(auth_end);

  const size_t hash = remainder.find('#');
  parts.fragment_present = hash != std::string_view::npos;
  std::string_view before_fragment = remainder.substr(0, hash);
  const size_t question = before_fragment.find('?');
  parts.path = std::string(before_fragment.substr(0, question));
  if (question != std::string_view::npos)
    parts.query_len = core::text::scalar_count(before_fragment.substr(question + 1));

  // User information is cut at the last '@', so 'a@b@host' keeps 'host'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.starts_with('[')) {
    // The last ':' splits off a port only when parse_port accepts what follows, so 'host:abc'
    // stays whole as the host.
    const size_t colon = authority.rfind(':');
    std::optional<uint16_t> port;
    if (colon != std::string_view::npos) port = parse_port(authority.substr(colon + 1));
    if (port) {
      parts.host = std::string(authority.substr(0, colon));
      parts.port = *port;
    } else {
      parts.host = std::string(authority);
    }
  } else {
    // A bracketed host keeps its brackets. Text after ']' other than ':port' is dropped, and a
    // missing ']' or nothing after it leaves the whole authority as the host.
    const size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size()) {
      parts.host = std::string(authority.substr(0, close + 1));
      std::string_view after = authority.substr(close + 1);
      if (after.starts_with(':')) parts.port = parse_port(after.substr(1)).value_or(0);
    } else {
      parts.host = std::string(authority);
    }
  }
  return parts;
}

bool has_at_in_authority(std::string_view href) {
  const size_t sep = href.find("://");
  std::string_view rest = sep == std::string_view::npos ? href : href.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  return rest.find('@') != std::string_view::npos;
}

bool display_names_other_site(std::string_view display_text, std::string_view link_registrable,
                              std::string_view sender_domain, const data::FeatureData& data) {
  const std::string text = core::text::to_lower(display_text);
  const std::string sender_registrable = registrable_or_empty(data, sender_domain);
  // The exemption needs a sender with a registrable domain and a link whose domain is an e-mail
  // service provider. Then text naming the sender's own site is not a mismatch, even though it
  // differs from the link's domain.
  const bool sender_exempt =
      !sender_registrable.empty() && data.email_service_providers.contains(std::string(link_registrable));
  auto is_run_char = [](char c) {
    return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.';
  };
  size_t i = 0;
  while (i < text.size()) {
    if (!is_run_char(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && is_run_char(text[i])) ++i;
    // A run that follows a non-ASCII byte belongs to a longer non-ASCII word and is skipped. i is
    // already past the run, so the loop still advances.
    if (start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0x80) continue;
    std::string_view run(text.data() + start, i - start);

    // Leading non-empty labels, up to the first empty one.
    size_t labels = 0, end = 0, pos = 0;
    std::string_view last_label;
    for (;;) {
      const size_t dot = std::min(run.find('.', pos), run.size());
      if (dot == pos) break;
      ++labels;
      last_label = run.substr(pos, dot - pos);
      end = dot;
      if (dot == run.size()) break;
      pos = dot + 1;
    }
    // For example, 'login.example.com..x' keeps 'login.example.com', three labels ending in 'com'.
    // A single label, or a last label that is not a known TLD, is passed over.
    if (labels < 2) continue;
    if (!data::is_known_tld(data.public_suffixes, last_label)) continue;
    auto candidate = data::registrable_domain(data, run.substr(0, end));
    if (!candidate) continue;
    // The first run naming a different registrable domain returns true. Runs naming the link's own
    // domain, or the exempted sender's, let the scan go on.
    if (*candidate == link_registrable) continue;
    if (sender_exempt && *candidate == sender_registrable) continue;
    return true;
  }
  return false;
}

void analyse_url(UrlContext& context, std::string_view url, std::string_view display_text,
                 std::vector<UrlFeatures>& list) {
  // These three exits come before any parsing. The repeat check uses the href exactly as passed:
  // cleaned for links, raw for text matches.
  if (list.size() >= MAX_URLS) return;
  if (context.analysed.contains(std::string(url))) return;
  if (scheme_kind(url) != UrlKind::Web) return;

  const data::FeatureData& data = context.data;
  UrlParts parts = split_url(url);
  UrlFeatures out;
  out.scheme = std::move(parts.scheme);
  auto [ascii_host, lower_host] = host_to_ascii(parts.host);
  out.host = std::move(ascii_host);
  out.port = parts.port;
  out.path = std::move(parts.path);
  out.query_len = parts.query_len;
  out.fragment_present = parts.fragment_present;
  out.flags.set(UrlFlag::HostIsIp, host_is_ip(out.host));
  out.registrable_domain = registrable_or_empty(data, out.host);
  if (!out.registrable_domain.empty()) {
    // Counts the host labels beyond the registrable domain: 'a.b.example.com' has 4 labels against
    // 2, giving 2.
    const size_t host_labels = count_char(out.host, '.') + 1;
    const size_t reg_labels = count_char(out.registrable_domain, '.') + 1;
    out.subdomain_depth = host_labels > reg_labels ? static_cast<uint32_t>(host_labels - reg_labels) : 0;
  }
  out.path_depth = path_depth_of(out.path);
  out.display_text = normalize::normalize_text(display_text, normalize::NormalizeMode::Plain, "").text;
  out.flags.set(UrlFlag::DisplayHrefMismatch,
                display_names_other_site(out.display_text, out.registrable_domain, context.sender_domain, data));
  add_lookalikes(out, lower_host, context);

  out.flags.set(UrlFlag::HostIsPunycode, host_has_punycode_label(out.host));
  out.flags.set(UrlFlag::IsShortener,
                !out.registrable_domain.empty() && data.shorteners.contains(out.registrable_domain));
  out.flags.set(UrlFlag::HasAtInAuthority, has_at_in_authority(url));
  // IP hosts get no TLD check. Otherwise the last label, or a host with no dot taken whole, is
  // looked up in the risky list.
  if (!out.flags.has(UrlFlag::HostIsIp)) {
    const auto dot = out.host.rfind('.');
    const std::string tld = dot == std::string::npos ? out.host : out.host.substr(dot + 1);
    out.flags.set(UrlFlag::TldRisk, data.risky_tlds.contains(tld));
  }
  out.href = std::string(url);
  context.analysed.insert(out.href);
  list.push_back(std::move(out));
}

ExtractedUrls extract_urls(std::span<const render::RenderedLink> links, std::string_view visible_url_text,
                           std::string_view hidden_url_text, std::string_view sender_domain,
                           const data::FeatureData& data) {
  ExtractedUrls result;
  UrlContext context{{}, std::string(sender_domain), data};

  for (const auto& link : links) {
    // Links are cleaned before they are classified, so a scheme broken by a line break still
    // classifies. Contact links are only counted and never form records.
    const std::string url = clean_link(link.url);
    switch (scheme_kind(url)) {
      case UrlKind::Web:
        analyse_url(context, url, link.text, result.urls);
        break;
      case UrlKind::Contact:
        ++result.mailto_count;
        break;
      case UrlKind::Other:
        break;
    }
  }

  // With the list full the text passes add nothing; skip normalising every link text.
  if (result.urls.size() >= MAX_URLS) return result;
  // An address shown as a link's text is that link's label, not a second address.
  std::unordered_set<std::string> shown_in_links;
  // Anchor texts are normalised in the same Plain mode as record display text. Their addresses are
  // only collected here, never analysed.
  for (const auto& link : links) {
    if (link.kind != render::LinkKind::Anchor || link.text.empty()) continue;
    auto text = normalize::normalize_text(link.text, normalize::NormalizeMode::Plain, "");
    for_each_address(text.url_text, [&](std::string_view m) {
      shown_in_links.emplace(m);
      return true;
    });
  }
  // Visible text is scanned before hidden text, so visible addresses win the last free slots.
  // Returning false ends the scan once MAX_URLS records exist.
  for (std::string_view text : {visible_url_text, hidden_url_text}) {
    for_each_address(text, [&](std::string_view m) {
      if (result.urls.size() >= MAX_URLS) return false;
      if (!shown_in_links.contains(std::string(m))) analyse_url(context, m, "", result.urls);
      return true;
    });
  }
  return result;
}

}  // namespace features::url
