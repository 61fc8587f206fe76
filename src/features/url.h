#pragma once
// Web addresses of one message: collected from the rendered links and the
// visible and hidden text, then analysed into parts, risk flags and lookalikes.
//
// Addresses are read leniently, the way a mail reader's link would be followed:
// '\' counts as '/', any number of '/' may follow the scheme, and whatever is
// malformed still gives a record from the parts that are there. At most
// MAX_URLS records per message; an href is analysed once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/flags.h"
#include "features/data.h"
#include "features/lookalike.h"
#include "render/rendered.h"

namespace features::url {

inline constexpr size_t MAX_URLS = 64;

enum class UrlFlag : uint8_t {
  HostIsIp,
  HostIsPunycode,       // a label "xn--..." longer than 3 bytes
  IsShortener,
  DisplayHrefMismatch,  // the link text names another site
  HasAtInAuthority,     // "user@host" tricks
  TldRisk,
};
using UrlFlags = core::FlagSet<UrlFlag>;

// The key of each flag in JSON output, in UrlFlag order.
inline constexpr std::array<std::string_view, 6> URL_FLAG_KEYS = {
    "host_is_ip", "host_is_punycode", "is_shortener", "display_href_mismatch", "has_at_in_authority", "tld_risk"};

struct UrlFeatures {
  std::string href;          // as found, neither lower-cased nor decoded
  std::string display_text;  // normalised link text; empty for addresses in text
  std::string scheme;        // ASCII lower case; empty for "www." addresses
  std::string host;          // ASCII form, lower case, punycode labels
  uint16_t port = 0;         // 0 when absent or invalid
  std::string path;          // with '\' turned into '/'
  uint64_t query_len = 0;    // characters between '?' and '#' or the end
  bool fragment_present = false;
  std::string registrable_domain;  // empty when none
  uint32_t subdomain_depth = 0;
  uint32_t path_depth = 0;         // non-empty '/' segments
  UrlFlags flags;
  int32_t brand_lookalike = -1;  // edit distance 0 to 2, -1 for none
  std::string brand_lookalike_target;
  int32_t sender_lookalike = -1;
  std::vector<uint64_t> lookalike_diff_positions;
  bool operator==(const UrlFeatures&) const = default;
};

enum class UrlKind : uint8_t {
  Web = 0,      // http, https, or a scheme-less "www." address
  Contact = 1,  // mailto, tel
  Other = 2,
};

// Carried from address to address within one message.
struct UrlContext {
  std::unordered_set<std::string> analysed;  // hrefs seen so far
  std::string sender_domain;                 // the From domain
  const data::FeatureData& data;

  // Memo of lookalike answers by registrable label: links of one message
  // mostly share a few domains, and each brand check passes over every brand.
  struct Lookalikes {
    std::optional<lookalike::LookalikeMatch> brand;
    std::optional<lookalike::LookalikeMatch> sender;
  };
  std::unordered_map<std::string, Lookalikes> lookalike_memo = {};
  std::optional<std::string> sender_label = {};  // registrable label of sender_domain, once known
};

struct ExtractedUrls {
  std::vector<UrlFeatures> urls;  // analysis order
  uint64_t mailto_count = 0;      // mailto: and tel: links
};

UrlKind scheme_kind(std::string_view url);

// 1 to 5 ASCII digits; a value above 65,535 reads as 0.
std::optional<uint16_t> parse_port(std::string_view text);

// The syntactic parts of an address, before any look-up in the data lists.
struct UrlParts {
  std::string scheme;
  std::string host;  // raw: neither lower-cased nor converted
  uint16_t port = 0;
  std::string path;
  uint64_t query_len = 0;
  bool fragment_present = false;
};
UrlParts split_url(std::string_view url);

// '@' between "://" (or the start) and the next '/'. Reads the href as found,
// so it also catches an '@' in a query that no '/' precedes.
bool has_at_in_authority(std::string_view href);

// Whether normalised link text names a registrable domain other than the
// link's own (with the e-mail service provider exemption for the sender's).
bool display_names_other_site(std::string_view display_text, std::string_view link_registrable,
                              std::string_view sender_domain, const data::FeatureData& data);

// Appends the record of one address to `list`; does nothing when the list is
// full, the href was analysed already, or the address is not a web address.
void analyse_url(UrlContext& context, std::string_view url, std::string_view display_text,
                 std::vector<UrlFeatures>& list);

// `visible_url_text` and `hidden_url_text` are the url_text of the normalised
// visible and hidden texts; `sender_domain` is the From domain.
ExtractedUrls extract_urls(std::span<const render::RenderedLink> links, std::string_view visible_url_text,
                           std::string_view hidden_url_text, std::string_view sender_domain,
                           const data::FeatureData& data);

}  // namespace features::url
