#include "render/walk.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "core/text.h"
#include "render/comment.h"
#include "render/document.h"
#include "render/style.h"

namespace render {

namespace walk {

void append_text(Walker& w, const TextTarget& target, std::string_view text) {
  if (target.segment) w.segments[*target.segment].text.append(text);
  else w.visible_text.append(text);
}

namespace {

// Trims Unicode White_Space only: U+2800 stays in link addresses and texts.
std::string trim_white_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t next = b;
    if (!core::text::is_white_space(core::text::next_scalar(s, next))) break;
    b = next;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    char32_t c = core::text::next_scalar(s, pos);
    if (pos != e || !core::text::is_white_space(c)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

size_t add_link(Walker& w, std::string_view value, LinkKind kind) {
  std::string url = trim_white_space(value);
  std::erase_if(url, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  w.links.push_back(RenderedLink{std::move(url), {}, kind});
  return w.links.size() - 1;
}

void add_side_text(Walker& w, std::string_view text, const WalkState& state) {
  std::string tag_text;
  std::string cleaned = strip_invisible(text, w.invisible_count, tag_text);
  if (state.target.segment) {
    HiddenSegment& seg = w.segments[*state.target.segment];
    seg.text += ' ';
    seg.text += cleaned;
    seg.text += ' ';
    seg.tag_text += tag_text;
  } else {
    w.segments.push_back(HiddenSegment{std::move(cleaned), std::move(tag_text)});
  }
}

}  // namespace walk

namespace {

using dom::Node;

constexpr std::array<std::string_view, 39> BLOCK_TAGS = {
    "address", "article", "aside", "blockquote", "body", "center", "dd", "details", "dialog", "div",
    "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3",
    "h4", "h5", "h6", "header", "hr", "html", "li", "main", "nav", "ol",
    "p", "pre", "section", "table", "tbody", "thead", "tfoot", "tr", "ul",
};

bool is_block_tag(std::string_view tag) {
  return std::find(BLOCK_TAGS.begin(), BLOCK_TAGS.end(), tag) != BLOCK_TAGS.end();
}

enum class Separator : uint8_t { None, BlankLine, Space };

struct Step {
  const Node* node;
  WalkState state;
  bool leave = false;
  bool closes_link = false;
  Separator separator = Separator::None;
};

// The attributes the element rule reads, first of each name.
struct ElementAttrs {
  std::optional<std::string_view> href, src, alt, title, action, style, id, klass, aria_hidden, color, text, bgcolor;
  bool hidden = false;
  bool event_handler = false;
};

bool is_event_handler_name(std::string_view name) {
  if (name.size() < 5 || !core::text::iequals_ascii(name.substr(0, 2), "on")) return false;
  return std::all_of(name.begin() + 2, name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

ElementAttrs read_attrs(const Node* n) {
  ElementAttrs a;
  auto set = [](std::optional<std::string_view>& slot, std::string_view v) {
    if (!slot) slot = v;
  };
  for (const dom::Attr* at = dom::first_attr(n); at; at = dom::next_attr(at)) {
    std::string_view name = dom::attr_name(at);
    std::string_view value = dom::attr_value(at);
    if (!a.event_handler && is_event_handler_name(name)) a.event_handler = true;
    if (name == "href") set(a.href, value);
    else if (name == "src") set(a.src, value);
    else if (name == "alt") set(a.alt, value);
    else if (name == "title") set(a.title, value);
    else if (name == "action") set(a.action, value);
    else if (name == "style") set(a.style, value);
    else if (name == "id") set(a.id, value);
    else if (name == "class") set(a.klass, value);
    else if (name == "aria-hidden") set(a.aria_hidden, value);
    else if (name == "color") set(a.color, value);
    else if (name == "text") set(a.text, value);
    else if (name == "bgcolor") set(a.bgcolor, value);
    else if (name == "hidden") a.hidden = true;
  }
  return a;
}

std::vector<std::string_view> split_classes(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && css::is_ascii_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !css::is_ascii_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool iequals(std::optional<std::string_view> v, std::string_view word) {
  return v && core::text::iequals_ascii(*v, word);
}

bool at_most(std::optional<std::string_view> v, double limit) {
  if (!v) return false;
  auto px = css::parse_length_px(*v);
  return px && *px <= limit;
}

bool is_zero(std::optional<std::string_view> v) {
  if (!v) return false;
  auto px = css::parse_length_px(*v);
  return px && *px == 0;
}

bool hard_hidden_by(std::string_view tag, const ElementAttrs& a, const PropValues& p) {
  if (tag == "head" || a.hidden) return true;
  if (a.aria_hidden && css::trim(*a.aria_hidden) == "true") return true;
  if (iequals(get(p, Prop::Display), "none")) return true;
  if (auto op = get(p, Prop::Opacity)) {
    if (auto n = css::parse_number(css::trim(*op))) {
      std::optional<double> v;
      if (n->unit == "%") v = n->value / 100;
      else if (n->unit.empty()) v = n->value;
      if (v && *v < 0.05) return true;
    }
  }
  if ((iequals(get(p, Prop::Position), "absolute") || iequals(get(p, Prop::Position), "fixed")) &&
      (at_most(get(p, Prop::Left), -1000) || at_most(get(p, Prop::Top), -1000))) {
    return true;
  }
  if (at_most(get(p, Prop::TextIndent), -1000)) return true;
  if (iequals(get(p, Prop::Overflow), "hidden") && (is_zero(get(p, Prop::Width)) || is_zero(get(p, Prop::Height)))) {
    return true;
  }
  return false;
}

bool colours_too_close(css::Colour a, css::Colour b) {
  auto sq = [](int x, int y) { return (x - y) * (x - y); };
  // Distance 32 or less, compared squared to stay in integers.
  return sq(a.r, b.r) + sq(a.g, b.g) + sq(a.b, b.b) <= 32 * 32;
}

bool soft_hidden(const WalkState& n) {
  return n.visibility_hidden || (n.font_size && *n.font_size <= 2) || colours_too_close(n.colour, n.background);
}

std::string lower_tag(const Node* n) {
  std::string tag(dom::local_name(n));
  core::text::ascii_lower_in_place(tag);
  return tag;
}

// All rules of all style elements, in document order; the children of style
// and template elements are not visited.
css::StyleSheet collect_style_sheet(const Node* root) {
  css::StyleSheet sheet;
  std::vector<const Node*> stack{root};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (dom::kind(n) == dom::Kind::Element) {
      std::string tag = lower_tag(n);
      if (tag == "style") {
        std::string text;
        for (const Node* c = dom::first_child(n); c; c = dom::next_sibling(c)) {
          if (dom::kind(c) == dom::Kind::Text) text += dom::text(c);
        }
        auto rules = css::parse_stylesheet(text);
        std::move(rules.begin(), rules.end(), std::back_inserter(sheet));
        continue;
      }
      if (tag == "template") continue;
    }
    for (const Node* c = dom::last_child(n); c; c = dom::prev_sibling(c)) stack.push_back(c);
  }
  return sheet;
}

class Renderer {
 public:
  Renderer(Walker& w, StyleIndex& styles) : w_(w), styles_(styles) {}

  void run(const Node* root) {
    stack_.push_back(Step{root, WalkState{}});
    while (!stack_.empty()) {
      Step step = std::move(stack_.back());
      stack_.pop_back();
      if (step.leave) {
        leave(step);
        continue;
      }
      switch (dom::kind(step.node)) {
        case dom::Kind::Document:
          push_children(step.node, step.state);
          break;
        case dom::Kind::Text:
          text(step.node, step.state);
          break;
        case dom::Kind::Comment:
          if (auto t = comment::comment_text(dom::text(step.node))) walk::add_side_text(w_, *t, step.state);
          break;
        case dom::Kind::Element:
          element(step.node, step.state);
          break;
        case dom::Kind::Doctype:
          break;
      }
    }
  }

 private:
  void push_children(const Node* n, const WalkState& state) {
    for (const Node* c = dom::last_child(n); c; c = dom::prev_sibling(c)) stack_.push_back(Step{c, state});
  }

  void append(const TextTarget& target, std::string_view s) {
    walk::append_text(w_, target, s);
    if (!w_.open_links.empty()) w_.link_text += s;
  }

  void text(const Node* n, const WalkState& s) {
    std::string tag_text;
    std::string cleaned = strip_invisible(dom::text(n), w_.invisible_count, tag_text);
    if (!tag_text.empty()) {
      if (s.target.segment) w_.segments[*s.target.segment].tag_text += tag_text;
      else w_.visible_tag_text += tag_text;
    }
    if (s.in_link) {
      walk::append_text(w_, s.target, LINK_OPEN_UTF8);
      walk::append_text(w_, s.target, cleaned);
      walk::append_text(w_, s.target, LINK_CLOSE_UTF8);
    } else {
      walk::append_text(w_, s.target, cleaned);
    }
    if (!w_.open_links.empty()) w_.link_text += cleaned;
  }

  void element(const Node* n, const WalkState& s) {
    std::string tag = lower_tag(n);
    ElementAttrs a = read_attrs(n);
    if (a.event_handler) w_.has_script = true;

    bool is_link = tag == "a" && a.href;
    if (is_link) {
      size_t i = walk::add_link(w_, *a.href, LinkKind::Anchor);
      w_.open_links.emplace_back(i, w_.link_text.size());
    } else if (tag == "img") {
      ++w_.image_count;
      if (a.src) walk::add_link(w_, *a.src, LinkKind::Image);
      if (!w_.open_links.empty() && a.alt) {
        // Counted once, as a side text, when the element is left.
        uint64_t uncounted = 0;
        std::string dropped;
        w_.link_text += ' ';
        w_.link_text += strip_invisible(*a.alt, uncounted, dropped);
        w_.link_text += ' ';
      }
    } else if (tag == "form") {
      w_.has_form = true;
      if (a.action) walk::add_link(w_, *a.action, LinkKind::Form);
    } else if (tag == "iframe") {
      if (a.src) walk::add_link(w_, *a.src, LinkKind::Frame);
    } else if (tag == "script") {
      w_.has_script = true;
      return;
    } else if (tag == "style" || tag == "template") {
      return;
    }

    PropValues props;
    if (!styles_.empty()) {
      std::vector<std::string_view> classes;
      if (a.klass) classes = split_classes(*a.klass);
      props = styles_.match(tag, a.id, classes);
    }
    std::vector<css::Declaration> inline_decls;
    if (a.style) {
      inline_decls = css::parse_declarations(*a.style);
      apply_declarations(inline_decls, props);
    }

    WalkState st = s;
    std::optional<css::Colour> colour;
    if (auto v = get(props, Prop::Color)) colour = css::parse_colour(*v);
    if (!colour && tag == "font" && a.color) colour = css::parse_colour(*a.color);
    if (!colour && tag == "body" && a.text) colour = css::parse_colour(*a.text);
    if (colour) st.colour = *colour;

    auto background = css::background_colour_of(get(props, Prop::BackgroundColor), get(props, Prop::Background));
    if (!background && a.bgcolor) background = css::parse_colour(*a.bgcolor);
    if (background) st.background = *background;

    if (auto v = get(props, Prop::FontSize)) {
      if (auto px = css::parse_length_px(*v)) st.font_size = px;
    }
    if (auto v = get(props, Prop::Visibility)) {
      if (core::text::iequals_ascii(*v, "hidden")) st.visibility_hidden = true;
      else if (core::text::iequals_ascii(*v, "visible")) st.visibility_hidden = false;
    }
    st.in_link = s.in_link || is_link;

    if (s.hard_hidden) {
      st.hard_hidden = st.hidden = true;
    } else if (hard_hidden_by(tag, a, props)) {
      st.target = open_segment();
      st.hard_hidden = st.hidden = true;
    } else if (soft_hidden(st)) {
      if (!s.hidden) st.target = open_segment();
      st.hard_hidden = false;
      st.hidden = true;
    } else {
      st.target = TextTarget{};
      st.hard_hidden = st.hidden = false;
    }

    Separator sep = Separator::None;
    if (is_block_tag(tag)) {
      append(st.target, "\n\n");
      sep = Separator::BlankLine;
    } else if (tag == "br") {
      append(st.target, "\n");
    } else if (tag == "td" || tag == "th") {
      append(st.target, " ");
      sep = Separator::Space;
    }

    stack_.push_back(Step{n, st, true, is_link, sep});
    push_children(n, st);
  }

  void leave(const Step& step) {
    const Node* n = step.node;
    if (lower_tag(n) != "br") {
      if (auto alt = dom::attribute(n, "alt")) walk::add_side_text(w_, *alt, step.state);
      if (auto title = dom::attribute(n, "title")) walk::add_side_text(w_, *title, step.state);
    }
    if (step.separator == Separator::BlankLine) append(step.state.target, "\n\n");
    else if (step.separator == Separator::Space) append(step.state.target, " ");
    if (step.closes_link && !w_.open_links.empty()) {
      auto [index, start] = w_.open_links.back();
      w_.open_links.pop_back();
      w_.links[index].text = walk::trim_white_space(std::string_view(w_.link_text).substr(start));
      if (w_.open_links.empty()) w_.link_text.clear();
    }
  }

  TextTarget open_segment() {
    w_.segments.emplace_back();
    return TextTarget{w_.segments.size() - 1};
  }

  Walker& w_;
  StyleIndex& styles_;
  std::vector<Step> stack_;
};

bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!core::text::is_white_space(core::text::next_scalar(s, i))) return false;
  }
  return true;
}

}  // namespace

Rendered render_html(std::string_view html) {
  ParsedHtml parsed = parse_html(html);
  Walker w;
  w.invisible_count = parsed.marker_count;
  const Node* root = parsed.document.root();
  if (root) {
    css::StyleSheet sheet = collect_style_sheet(root);
    StyleIndex styles(sheet);
    Renderer(w, styles).run(root);
  }

  Rendered out;
  out.visible_text = std::move(w.visible_text);
  out.visible_tag_text = std::move(w.visible_tag_text);
  out.links = std::move(w.links);
  out.invisible_count = w.invisible_count;
  out.image_count = w.image_count;
  out.has_form = w.has_form;
  out.has_script = w.has_script;
  for (auto& seg : w.segments) {
    out.segments_tag_text += seg.tag_text;
    if (!is_blank(seg.text)) out.segments.push_back(std::move(seg.text));
  }
  return out;
}

Rendered render_text(std::string_view text) {
  std::string html = "<pre>";
  html.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': html += "&amp;"; break;
      case '<': html += "&lt;"; break;
      case '>': html += "&gt;"; break;
      default: html += c;
    }
  }
  html += "</pre>";
  return render_html(html);
}

}  // namespace render
