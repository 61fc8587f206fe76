// Content-Type and Content-Disposition values: "type/subtype; name=value; ...",
// with RFC 2231 continuations ("name*0", "name*1*") and charsets
// ("name*=utf-8''%E2%82%AC"). Plain values that hold RFC 2047 encoded words are
// decoded too, as mail clients write attachment names that way.
#include <algorithm>
#include <map>

#include "core/text.h"
#include "mail/header_text.h"
#include "mail/mime.h"

namespace mail::mime {

namespace {

// Section numbers at or above this bound are dropped. With the three-digit limit in parse_value,
// one parameter holds at most sections 0 to 999.
constexpr size_t MAX_SECTIONS = 1000;  // RFC 2231 continuations of one parameter

// CR and LF count as blanks, so folded header lines read as spaces in every scan below.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Forward-only cursor over one header value. peek() is only valid while done() is false, and every
// caller checks that first.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void advance() { ++i_; }

  // Folding white space and comments; nesting is counted, not recursed.
  void skip_cfws() {
    while (!done()) {
      if (is_blank(peek())) { ++i_; continue; }
      if (peek() != '(') return;
      // The inner loop reads the opening '(' itself, so depth is already 1 before any ')' is seen.
      // An unclosed comment runs to the end of the value.
      size_t depth = 0;
      while (!done()) {
        char c = s_[i_++];
        // A backslash takes the next character literally, so an escaped ')' does not close the
        // comment.
        if (c == '\\' && !done()) { ++i_; continue; }
        if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) break;
      }
    }
  }

  // Characters up to one of `stops`, a blank or a comment.
  std::string_view token(std::string_view stops) {
    // Returns an empty view, and leaves the cursor in place, when it already stands on a stop, a
    // blank or '('.
    size_t b = i_;
    while (!done() && !is_blank(peek()) && peek() != '(' && stops.find(peek()) == std::string_view::npos) ++i_;
    return s_.substr(b, i_ - b);
  }

  // A quoted string with backslash escapes; an unclosed one runs to the end.
  std::string quoted() {
    std::string out;
    // The caller must be standing on the opening quote.
    ++i_;  // opening quote
    while (!done()) {
      char c = s_[i_++];
      if (c == '"') break;
      if (c == '\\' && !done()) c = s_[i_++];
      // This check runs after unescaping, so an escaped CR or LF is dropped too; other blanks
      // inside the quotes are kept.
      if (c == '\r' || c == '\n') continue;  // folding inside the quotes
      out.push_back(c);
    }
    return out;
  }

  // An unquoted value: everything up to ";" (mailers leave blanks in names),
  // outer blanks and a final " (comment)" removed.
  std::string_view unquoted_value() {
    size_t b = i_;
    while (!done() && peek() != ';') ++i_;
    std::string_view v = s_.substr(b, i_ - b);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    if (!v.empty() && v.back() == ')') {
      // Scans back from the end and cuts at the last '(' that follows a blank. For example,
      // "scan.pdf (copy)" gives "scan.pdf", while "a(b)" and "(x)" stay whole.
      for (size_t k = v.size(); k-- > 1;) {
        if (v[k] == '(' && is_blank(v[k - 1])) {
          v = v.substr(0, k);
          break;
        }
      }
      while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    }
    return v;
  }

  void skip_to(char c) {
    while (!done() && peek() != c) ++i_;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' that is not followed by two hex digits is copied as it is. "%E2%82%AC" gives the three
    // bytes E2 82 AC.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string plain_text(std::string_view raw) {
  // Encoded words are looked for only when "=?" occurs. In both branches the bytes are made valid
  // UTF-8 first.
  if (raw.find("=?") != std::string_view::npos) return decode_encoded_words(core::text::sanitize_utf8(raw));
  return core::text::sanitize_utf8(raw);
}

// The RFC 2231 forms seen for one base name. For each form, and for each section number, only the
// first occurrence is kept.
struct Collected {
  std::optional<std::string> plain;     // name=value
  std::optional<std::string> extended;  // name*=charset'lang'value
  std::map<size_t, std::pair<bool, std::string>> sections;  // name*N[*]=value
};

std::string finish(const Collected& c) {
  // Needs two apostrophes: the charset is the text before the first, and the language between them
  // is dropped. With fewer, the whole value is data. "utf-8''%E2%82%AC" gives charset utf-8 and
  // data %E2%82%AC.
  const auto split_charset = [](std::string_view v, std::string& charset) {
    size_t q1 = v.find('\'');
    size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return v;
    charset = std::string(v.substr(0, q1));
    return v.substr(q2 + 1);
  };
  // Sections win over the extended form, which wins over the plain one. Sections count only when
  // section 0 exists.
  if (!c.sections.empty() && c.sections.begin()->first == 0) {
    std::string charset, bytes;
    size_t expected = 0;
    for (const auto& [n, sec] : c.sections) {
      // Sections are read in number order from 0, so sections 0, 1 and 3 yield only 0 and 1.
      if (n != expected++) break;  // a gap ends the value
      std::string_view v = sec.second;
      if (sec.first) {
        // Only an extended section 0 can set the charset, and it then applies to all sections.
        // Plain sections are appended without percent decoding.
        if (n == 0) v = split_charset(v, charset);
        bytes += percent_decode(v);
      } else {
        bytes += v;
      }
    }
    if (charset.empty()) return core::text::sanitize_utf8(bytes);
    return decode_charset(bytes, std::string_view(charset));
  }
  if (c.extended) {
    std::string charset;
    std::string bytes = percent_decode(split_charset(*c.extended, charset));
    if (charset.empty()) return core::text::sanitize_utf8(bytes);
    return decode_charset(bytes, std::string_view(charset));
  }
  if (c.plain) return plain_text(*c.plain);
  return {};
}

// Reads "type[/subtype]" and the parameters after it.
void parse_value(std::string_view raw, std::string& type, std::string* subtype, std::vector<Param>& params) {
  Scanner s(raw);
  s.skip_cfws();
  // Tokens reach ParsedMessage texts, which are UTF-8.
  type = core::text::ascii_lower(core::text::sanitize_utf8(s.token(subtype ? "/;" : ";")));
  s.skip_cfws();
  // Without a subtype pointer (Content-Disposition), the type token stops only at ';', so a '/'
  // stays part of the type.
  if (subtype && !s.done() && s.peek() == '/') {
    s.advance();
    s.skip_cfws();
    *subtype = core::text::ascii_lower(core::text::sanitize_utf8(s.token(";")));
  }
  std::vector<std::string> order;
  std::map<std::string, Collected> collected;
  while (!s.done()) {
    // Text between the type or the last value and the next ';' is skipped, so it never becomes a
    // parameter.
    s.skip_to(';');
    if (s.done()) break;
    s.advance();
    s.skip_cfws();
    std::string name = core::text::ascii_lower(s.token("=;"));
    s.skip_cfws();
    if (name.empty() || s.done() || s.peek() != '=') continue;
    s.advance();
    s.skip_cfws();
    // A value that starts with '"' is read as a quoted string; anything else runs up to the next
    // ';'.
    std::string value = (!s.done() && s.peek() == '"') ? s.quoted() : std::string(s.unquoted_value());

    std::string base = name;
    size_t star = name.find('*');
    Collected* entry;
    if (star != std::string::npos) base = name.substr(0, star);
    if (base.empty()) continue;
    // order records each base name once, at its first appearance, and the output has one Param per
    // base name in that order. A base name whose forms are all rejected below still gives a Param
    // with an empty value.
    auto [it, inserted] = collected.try_emplace(base);
    if (inserted) order.push_back(base);
    entry = &it->second;
    if (star == std::string::npos) {
      if (!entry->plain) entry->plain = std::move(value);
      continue;
    }
    std::string_view rest = std::string_view(name).substr(star + 1);
    if (rest.empty()) {
      if (!entry->extended) entry->extended = std::move(value);
      continue;
    }
    // rest is the text after the first '*'. Digits with an optional final '*' name a section:
    // name*0* is extended section 0, and name*01 is section 1. Anything else is dropped.
    bool extended = rest.back() == '*';
    if (extended) rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 3 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // rest has at most three digits, so stoul cannot throw here.
    size_t n = std::stoul(std::string(rest));
    if (n < MAX_SECTIONS) entry->sections.try_emplace(n, extended, std::move(value));
  }
  for (const auto& name : order) params.push_back({name, finish(collected[name])});
}

// Linear search that returns the first match. Names are compared exactly as stored, in lower case,
// and the result is nullptr when the name is absent.
const std::string* find_param(const std::vector<Param>& params, std::string_view name) {
  for (const auto& p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

}  // namespace

const std::string* ContentType::param(std::string_view name) const { return find_param(params, name); }
const std::string* Disposition::param(std::string_view name) const { return find_param(params, name); }

// "text/html; charset=utf-8" gives type text, subtype html and one param, charset=utf-8. A value
// of "; charset=utf-8" gives an empty type.
ContentType parse_content_type(std::string_view raw_value) {
  ContentType ct;
  parse_value(raw_value, ct.type, &ct.subtype, ct.params);
  return ct;
}

Disposition parse_disposition(std::string_view raw_value) {
  Disposition d;
  parse_value(raw_value, d.type, nullptr, d.params);
  return d;
}

}  // namespace mail::mime
