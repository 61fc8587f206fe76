// Style sheets, selectors and declaration blocks.
#include <algorithm>

#include "core/text.h"
#include "render/css.h"

namespace render::css {

namespace {

// True when any scalar of s, not only every one, passes core::text::is_space; next_scalar advances
// i, so multi-byte characters are read whole.
bool is_white(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (core::text::is_space(core::text::next_scalar(s, i))) return true;
  }
  return false;
}

}  // namespace

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

namespace {

// White_Space or U+2800 at byte offset i of s; sets `next` past the character.
// ASCII is decided without a property lookup.
bool space_at(std::string_view s, size_t i, size_t& next) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    next = i + 1;
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  next = i;
  return core::text::is_space(core::text::next_scalar(s, next));
}

}  // namespace

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t next;
    if (!space_at(s, b, next)) break;
    b = next;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over 10xxxxxx continuation bytes, never below b, to the lead byte of the last
    // character, which space_at must read as ending exactly at e; otherwise the tail is kept, so
    // trimming never splits a character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t next;
    if (!space_at(s, start, next) || next != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t open = text.find("/*", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    size_t close = text.find("*/", open + 2);
    if (close == std::string_view::npos) return out;
    pos = close + 2;
  }
}

void push_selector_token(CompoundSelector& sel, char kind, std::string_view token) {
  // Empty tokens, as in "a..b", add nothing; a second '#' replaces the id, and a "*" tag is left
  // unset, so "*.note" requires only the class.
  if (token.empty()) return;
  std::string t = core::text::ascii_lower(token);
  switch (kind) {
    case '#':
      sel.id = std::move(t);
      break;
    case '.':
      sel.classes.push_back(std::move(t));
      break;
    default:
      if (t != "*") sel.tag = std::move(t);
      break;
  }
}

std::optional<CompoundSelector> next_selector(std::string_view prelude, size_t& pos) {
  while (pos <= prelude.size()) {
    size_t comma = prelude.find(',', pos);
    size_t end = comma == std::string_view::npos ? prelude.size() : comma;
    std::string_view piece = trim(prelude.substr(pos, end - pos));
    // After the last piece pos becomes size + 1, which ends the loop; a trailing comma yields one
    // empty piece that is skipped.
    pos = end + 1;
    if (piece.empty()) continue;
    // Any combinator, pseudo-class, attribute selector or inner white space (a descendant
    // combinator, since the ends are trimmed) drops just this piece, not the whole list.
    if (piece.find_first_of("()+:>[]~") != std::string_view::npos || is_white(piece)) continue;
    CompoundSelector sel;
    char kind = 0;
    size_t start = 0;
    // Each '#' or '.' ends the token before it and sets the kind of the next one; "p.note#top"
    // gives tag "p", class "note", id "top".
    for (size_t i = 0; i <= piece.size(); ++i) {
      if (i == piece.size() || piece[i] == '#' || piece[i] == '.') {
        push_selector_token(sel, kind, piece.substr(start, i - start));
        if (i < piece.size()) kind = piece[i];
        start = i + 1;
      }
    }
    if (sel.tag || sel.id || !sel.classes.empty()) return sel;
  }
  return std::nullopt;
}

std::vector<StyleRule> parse_stylesheet(std::string_view css_text) {
  std::string text = strip_comments(css_text);
  std::string_view s = text;
  std::vector<StyleRule> rules;
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    // Mail often wraps a style sheet in "<!--" ... "-->" for old clients; browsers
    // ignore these tokens between rules, so the first rule must not swallow one.
    if (s.substr(pos).starts_with("<!--")) {
      pos += 4;
      continue;
    }
    if (s.substr(pos).starts_with("-->")) {
      pos += 3;
      continue;
    }
    if (pos >= s.size()) break;
    size_t stop = s.find_first_of(";{", pos);
    if (stop == std::string_view::npos) break;
    std::string_view prelude = trim(s.substr(pos, stop - pos));
    // A statement that ends before any block, such as "@import url(a.css);", is skipped whole.
    if (s[stop] == ';') {
      pos = stop + 1;
      continue;
    }
    // Braces are counted, so the nested rules of a "@media" block stay inside its body and are
    // skipped with it at the '@' check.
    size_t depth = 1, close = stop + 1;
    for (; close < s.size(); ++close) {
      if (s[close] == '{') {
        ++depth;
      } else if (s[close] == '}' && --depth == 0) {
        break;
      }
    }
    // A block with no closing brace ends the sheet: it and all text after it are dropped.
    if (close >= s.size()) break;
    std::string_view body = s.substr(stop + 1, close - stop - 1);
    pos = close + 1;
    if (!prelude.empty() && prelude[0] == '@') continue;
    StyleRule rule;
    size_t sel_pos = 0;
    while (auto sel = next_selector(prelude, sel_pos)) rule.selectors.push_back(std::move(*sel));
    // A rule none of whose selectors is usable, such as "a:hover { color: red }", adds nothing.
    if (rule.selectors.empty()) continue;
    rule.declarations = parse_declarations(body);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<Declaration> parse_declarations(std::string_view block) {
  std::string text = strip_comments(block);
  std::string_view s = text;
  std::vector<Declaration> out;
  size_t pos = 0;
  // The <= lets the text after the last ';', or a block with none, be read as a declaration; pos
  // then passes size and the loop ends.
  while (pos <= s.size()) {
    size_t semi = s.find(';', pos);
    size_t end = semi == std::string_view::npos ? s.size() : semi;
    std::string_view piece = s.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = core::text::ascii_lower(trim(piece.substr(0, colon)));
    std::string_view raw = piece.substr(colon + 1);
    std::string value;
    value.reserve(raw.size());
    static constexpr std::string_view IMPORTANT = "!important";
    // Every "!important", in any case and anywhere in the value, is cut: "red !IMPORTANT" becomes
    // "red " before trimming.
    for (size_t i = 0; i < raw.size();) {
      if (raw[i] == '!' && i + IMPORTANT.size() <= raw.size() &&
          core::text::iequals_ascii(raw.substr(i, IMPORTANT.size()), IMPORTANT)) {
        i += IMPORTANT.size();
        continue;
      }
      value.push_back(raw[i++]);
    }
    value = std::string(trim(value));
    if (name.empty() || value.empty()) continue;
    out.push_back({std::move(name), std::move(value)});
  }
  return out;
}

namespace {

// Inputs must already be lowercase, like the selector's parts; every class the selector names must
// be among the element's, in any order.
bool selector_matches(const CompoundSelector& sel, std::string_view tag, const std::optional<std::string>& id,
                      const std::vector<std::string>& classes) {
  if (sel.tag && *sel.tag != tag) return false;
  if (sel.id && (!id || *sel.id != *id)) return false;
  for (const auto& c : sel.classes) {
    if (std::find(classes.begin(), classes.end(), c) == classes.end()) return false;
  }
  return true;
}

}  // namespace

std::vector<Declaration> matched_declarations(const StyleSheet& sheet, std::string_view tag,
                                              std::optional<std::string_view> id,
                                              const std::vector<std::string>& classes) {
  std::string ltag = core::text::ascii_lower(tag);
  std::optional<std::string> lid;
  if (id) lid = core::text::ascii_lower(*id);
  std::vector<std::string> lclasses;
  for (const auto& c : classes) lclasses.push_back(core::text::ascii_lower(c));
  std::vector<Declaration> out;
  for (const auto& rule : sheet) {
    for (const auto& sel : rule.selectors) {
      if (selector_matches(sel, ltag, lid, lclasses)) {
        out.insert(out.end(), rule.declarations.begin(), rule.declarations.end());
        // One matching selector is enough: a rule adds its declarations once, in sheet order, so a
        // later rule's value for the same property comes after and wins.
        break;
      }
    }
  }
  return out;
}

}  // namespace render::css
