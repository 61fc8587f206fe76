/*
 * Parses the embedded resource texts into the one FeatureData record and serves that record
 * process-wide. Each parser walks its text through for_each_line, cuts comments and surrounding
 * white space, and skips any line it cannot read, so one bad line never stops loading. load parses
 * the confusables before the brands because every brand skeleton is computed through that map,
 * then indexes the skeletons by value. get runs load once and returns the same record on every
 * call.
 */
#include "features/data.h"

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "features/resources.h"
#include "features/skeleton.h"
#include "features/url_host.h"

namespace features::data {
namespace {

// Calls fn for every line; "\r\n" ends a line like "\n", and a last line without
// a line feed counts.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // Dropping one trailing '\r' lets CRLF files parse like LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    // A text ending in '\n' yields no extra empty line, because pos then equals the size and the
    // loop ends; an empty text yields no lines at all.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One hexadecimal Unicode scalar value, optionally with a leading '+'.
std::optional<char32_t> parse_scalar(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty() || !std::all_of(field.begin(), field.end(), is_hex_digit)) return std::nullopt;
  uint32_t v = 0;
  for (char c : field) {
    // (c | 0x20) folds 'A'-'F' onto 'a'-'f'; is_hex_digit has already ruled out every other byte.
    uint32_t d = c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
    v = v * 16 + d;
    // Checking after each digit keeps v small: "0000041" still parses as 0x41, while "110000"
    // fails at its sixth digit.
    if (v > 0x10FFFF) return std::nullopt;  // also stops overflow on long fields
  }
  // Surrogates are not scalar values and have no UTF-8 encoding, so they are rejected like
  // malformed fields.
  if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(v);
}

// Splits at runs of white space, dropping empty pieces.
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0, start = 0;
  bool in_piece = false;
  while (pos < s.size()) {
    size_t here = pos;
    // next_scalar moves pos past one whole code point; `here` keeps its start so that a piece ends
    // before a multi-byte space.
    char32_t c = core::text::next_scalar(s, pos);
    if (core::text::is_space(c)) {
      if (in_piece) out.push_back(s.substr(start, here - start));
      in_piece = false;
    } else if (!in_piece) {
      start = here;
      in_piece = true;
    }
  }
  // The last piece has no space after it to close it.
  if (in_piece) out.push_back(s.substr(start));
  return out;
}

std::string_view strip_leading_bom(std::string_view s) {
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (s.substr(0, BOM.size()) == BOM) s.remove_prefix(BOM.size());
  return s;
}

bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

TextSet list_set(std::string_view text) {
  auto entries = parse_list_file(text);
  return TextSet(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

}  // namespace

std::vector<std::string> parse_list_file(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    // Everything from '#' on is cut before trimming, so "example.com  # note" becomes
    // "example.com".
    line = line.substr(0, line.find('#'));
    std::string entry = core::text::to_lower(core::text::trim_space(line));
    if (!entry.empty()) out.push_back(std::move(entry));
  });
  return out;
}

ConfusableMap parse_confusables(std::string_view text) {
  ConfusableMap map;
  for_each_line(text, [&](std::string_view raw) {
    // The byte order mark is stripped from any line, not only from the first.
    std::string_view line = strip_leading_bom(raw);
    line = line.substr(0, line.find('#'));
    const std::string trimmed = core::text::trim_space(line);
    const std::string_view fields = trimmed;
    const size_t first = fields.find(';');
    // Blank lines, comment-only lines and lines without a ';' all end here.
    if (first == std::string_view::npos) return;
    const size_t second = fields.find(';', first + 1);
    const auto source = parse_scalar(core::text::trim_space(fields.substr(0, first)));
    if (!source) return;
    // The target lies between the first and second ';'; when there is no second ';' it runs to the
    // end of the line.
    const std::string target = core::text::trim_space(
        fields.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    // An empty target would delete the character from every skeleton; the data has
    // none, and a line without a prototype says nothing, so it is skipped.
    const auto pieces = split_space(target);
    if (pieces.empty()) return;
    std::string replacement;
    for (std::string_view piece : pieces) {
      const auto cp = parse_scalar(piece);
      // One unreadable code point drops the whole line, so a partial replacement is never stored.
      if (!cp) return;
      core::text::append_utf8(replacement, *cp);
    }
    // try_emplace leaves an existing entry untouched, which is how the first line for a code point
    // wins.
    map.try_emplace(*source, std::move(replacement));
  });
  return map;
}

PublicSuffixRules parse_public_suffix_list(std::string_view text) {
  PublicSuffixRules out;
  for_each_line(text, [&](std::string_view raw) {
    const std::string line = core::text::trim_space(raw);
    if (line.empty() || (line.size() >= 2 && line.starts_with("//"))) return;
    // The rule ends at the first white space.
    std::string_view first = line;
    // The scan goes by code point, so a multi-byte space also ends the rule.
    for (size_t pos = 0; pos < first.size();) {
      const size_t here = pos;
      if (core::text::is_space(core::text::next_scalar(first, pos))) {
        first = first.substr(0, here);
        break;
      }
    }
    std::string rule = core::text::to_lower(first);
    TextSet* target = &out.rules;
    uint64_t extra = 0;
    // "!X" goes to exceptions and "*.X" to wildcards as X; "*.ck" stores "ck" but counts two
    // labels through extra.
    if (rule.starts_with('!')) {
      rule.erase(0, 1);
      target = &out.exceptions;
    } else if (rule.starts_with("*.")) {
      rule.erase(0, 2);
      target = &out.wildcards;
      extra = 1;
    }
    // Internationalised rules are stored in their "xn--" form, the same form in which hosts are
    // looked up.
    if (has_non_ascii(rule)) rule = url::host_to_ascii(rule).first;
    // Labels are dots plus one: "co.uk" counts 2, "*.ck" counts 1 + 1 = 2; max_labels limits how
    // far registrable_domain searches.
    const uint64_t labels = static_cast<uint64_t>(std::count(rule.begin(), rule.end(), '.')) + 1 + extra;
    out.max_labels = std::max(out.max_labels, labels);
    target->insert(std::move(rule));
  });
  return out;
}

FeatureData load() {
  FeatureData d;
  d.confusables = parse_confusables(resources::CONFUSABLES);
  d.brands = parse_list_file(resources::BRANDS);
  d.brand_skeletons.reserve(d.brands.size());
  // Skeletons follow file order, so brand_skeletons[i] belongs to brands[i], and the index built
  // next lists positions in ascending order.
  for (const auto& brand : d.brands) d.brand_skeletons.push_back(skeleton(d.confusables, brand));
  for (size_t i = 0; i < d.brand_skeletons.size(); ++i) d.skeleton_index[d.brand_skeletons[i]].push_back(i);
  // Duplicate brands collapse in the set but remain in the brands vector.
  d.brand_set = TextSet(d.brands.begin(), d.brands.end());
  d.public_suffixes = parse_public_suffix_list(resources::PUBLIC_SUFFIX_LIST);
  d.shorteners = list_set(resources::SHORTENERS);
  d.email_service_providers = list_set(resources::EMAIL_SERVICE_PROVIDERS);
  d.freemail = list_set(resources::FREEMAIL);
  d.risky_tlds = list_set(resources::RISKY_TLDS);
  d.exec_exts = list_set(resources::EXEC_EXTS);
  return d;
}

const FeatureData& get() {
  // A function-local static: concurrent first callers wait for the one build.
  static const FeatureData data = load();
  return data;
}

}  // namespace features::data
