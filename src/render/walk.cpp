#include "render/walk.h"

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>

#include "core/text.h"
#include "render/comment.h"
#include "render/document.h"
#include "render/invisible.h"
#include "render/style.h"

namespace render {

namespace walk {

void append_text(Walker& w, const TextTarget& target, std::string_view text) {
  if (target.segment) w.segments[*target.segment].text.append(text);
  else w.visible_text.append(text);
}

size_t add_link(Walker& w, std::string_view value, LinkKind kind) {
  // White_Space only: U+2800 stays in link addresses and texts.
  std::string url(core::text::trim_white_space(value));
  std::erase_if(url, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  w.links.push_back(RenderedLink{std::move(url), {}, kind});
  return w.links.size() - 1;
}

void add_side_text(Walker& w, std::string_view text, const WalkState& state) {
  std::string tag_text;
  // Copied only when something is removed: most side texts join a segment as they are.
  std::string stripped;
  std::string_view cleaned = text;
  if (has_invisible(text)) {
    stripped = strip_invisible(text, w.invisible_count, tag_text);
    cleaned = stripped;
  }
  if (state.target.segment) {
    HiddenSegment& seg = w.segments[*state.target.segment];
    seg.text += ' ';
    seg.text += cleaned;
    seg.text += ' ';
    seg.tag_text += tag_text;
  } else {
    w.segments.push_back(HiddenSegment{std::string(cleaned), std::move(tag_text)});
  }
}

}  // namespace walk

namespace {

using dom::Node;

bool is_block_tag(lxb_tag_id_t t) {
  switch (t) {
    case LXB_TAG_ADDRESS: case LXB_TAG_ARTICLE: case LXB_TAG_ASIDE: case LXB_TAG_BLOCKQUOTE:
    case LXB_TAG_BODY: case LXB_TAG_CENTER: case LXB_TAG_DD: case LXB_TAG_DETAILS:
    case LXB_TAG_DIALOG: case LXB_TAG_DIV: case LXB_TAG_DL: case LXB_TAG_DT:
    case LXB_TAG_FIELDSET: case LXB_TAG_FIGCAPTION: case LXB_TAG_FIGURE: case LXB_TAG_FOOTER:
    case LXB_TAG_FORM: case LXB_TAG_H1: case LXB_TAG_H2: case LXB_TAG_H3: case LXB_TAG_H4:
    case LXB_TAG_H5: case LXB_TAG_H6: case LXB_TAG_HEADER: case LXB_TAG_HR: case LXB_TAG_HTML:
    case LXB_TAG_LI: case LXB_TAG_MAIN: case LXB_TAG_NAV: case LXB_TAG_OL: case LXB_TAG_P:
    case LXB_TAG_PRE: case LXB_TAG_SECTION: case LXB_TAG_TABLE: case LXB_TAG_TBODY:
    case LXB_TAG_THEAD: case LXB_TAG_TFOOT: case LXB_TAG_TR: case LXB_TAG_UL:
      return true;
    default:
      return false;
  }
}

enum class Separator : uint8_t { None, BlankLine, Space };

// An element whose children are being walked; its leave step runs when the
// walk climbs back out of it.
struct OpenElement {
  const Node* node;
  WalkState state;
  bool closes_link = false;
  Separator separator = Separator::None;
  // Side texts of the leave step, read with the other attributes on entry.
  std::optional<std::string_view> alt, title;
};

// The attributes the element rule reads, first of each name. Attribute names
// come lowercased from the tokenizer.
enum Attr : uint8_t { HREF, SRC, ALT, TITLE, ACTION, STYLE, ID, CLASS, ARIA_HIDDEN, COLOR, TEXT, BGCOLOR, ATTR_COUNT };

class ElementAttrs {
 public:
  std::optional<std::string_view> operator[](Attr a) const {
    if (!((present_ >> a) & 1u)) return std::nullopt;
    return std::string_view(values_[a].data, values_[a].size);
  }
  void set_first(Attr a, std::string_view v) {
    if ((present_ >> a) & 1u) return;
    values_[a] = {v.data(), v.size()};
    present_ |= 1u << a;
  }
  bool hidden = false;
  bool event_handler = false;

 private:
  // Not zero-filled: read only when the bit is set.
  struct View {
    const char* data;
    size_t size;
  };
  View values_[ATTR_COUNT];
  uint32_t present_ = 0;
};

bool is_event_handler_name(std::string_view name) {
  if (name.size() < 5 || (name[0] | 0x20) != 'o' || (name[1] | 0x20) != 'n') return false;
  return std::all_of(name.begin() + 2, name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

ElementAttrs read_attrs(const Node* n) {
  ElementAttrs a;
  for (const dom::Attr* at = dom::first_attr(n); at; at = dom::next_attr(at)) {
    std::string_view name = dom::attr_name(at);
    Attr slot = ATTR_COUNT;
    switch (name.size()) {
      case 2: if (name == "id") slot = ID; break;
      case 3: if (name == "src") slot = SRC; else if (name == "alt") slot = ALT; break;
      case 4: if (name == "href") slot = HREF; else if (name == "text") slot = TEXT; break;
      case 5:
        if (name == "title") slot = TITLE;
        else if (name == "style") slot = STYLE;
        else if (name == "class") slot = CLASS;
        else if (name == "color") slot = COLOR;
        break;
      case 6:
        if (name == "action") slot = ACTION;
        else if (name == "hidden") a.hidden = true;
        break;
      case 7: if (name == "bgcolor") slot = BGCOLOR; break;
      case 11: if (name == "aria-hidden") slot = ARIA_HIDDEN; break;
      default: break;
    }
    if (slot != ATTR_COUNT) a.set_first(slot, dom::attr_value(at));
    if (!a.event_handler && is_event_handler_name(name)) a.event_handler = true;
  }
  return a;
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

// Hidden: at most this opaque, or placed or indented this many pixels or more off the page.
constexpr double MIN_VISIBLE_OPACITY = 0.05;
constexpr double OFFSCREEN_PX = -1000;
// Hard to see: text this many pixels high or smaller, or coloured this close to its
// background (distance in RGB space).
constexpr double MAX_TINY_FONT_PX = 2;
constexpr int MAX_CLOSE_COLOUR_DISTANCE = 32;

bool hard_hidden_by(lxb_tag_id_t tag, const ElementAttrs& a, const PropValues& p) {
  if (tag == LXB_TAG_HEAD || a.hidden) return true;
  if (a[ARIA_HIDDEN] && css::trim(*a[ARIA_HIDDEN]) == "true") return true;
  if (iequals(get(p, Prop::Display), "none")) return true;
  if (auto op = get(p, Prop::Opacity)) {
    if (auto n = css::parse_number(css::trim(*op))) {
      std::optional<double> v;
      if (n->unit == "%") v = n->value / 100;
      else if (n->unit.empty()) v = n->value;
      if (v && *v < MIN_VISIBLE_OPACITY) return true;
    }
  }
  if ((iequals(get(p, Prop::Position), "absolute") || iequals(get(p, Prop::Position), "fixed")) &&
      (at_most(get(p, Prop::Left), OFFSCREEN_PX) || at_most(get(p, Prop::Top), OFFSCREEN_PX))) {
    return true;
  }
  if (at_most(get(p, Prop::TextIndent), OFFSCREEN_PX)) return true;
  if (iequals(get(p, Prop::Overflow), "hidden") && (is_zero(get(p, Prop::Width)) || is_zero(get(p, Prop::Height)))) {
    return true;
  }
  return false;
}

bool colours_too_close(css::Colour a, css::Colour b) {
  auto sq = [](int x, int y) { return (x - y) * (x - y); };
  // Compared squared to stay in integers.
  return sq(a.r, b.r) + sq(a.g, b.g) + sq(a.b, b.b) <= MAX_CLOSE_COLOUR_DISTANCE * MAX_CLOSE_COLOUR_DISTANCE;
}

bool soft_hidden(const WalkState& n) {
  return n.visibility_hidden || (n.font_size && *n.font_size <= MAX_TINY_FONT_PX) || colours_too_close(n.colour, n.background);
}

// What an element sets of the state it passes on: its colour, background,
// font size and visibility when it has them, and whether a hard rule hides it.
struct OwnStyle {
  std::optional<css::Colour> colour;
  std::optional<css::Colour> background;
  std::optional<double> font_size;
  std::optional<bool> visibility_hidden;
  bool hard_hidden = false;
};

// The style of `inner` inside `outer`, as one element.
OwnStyle nest(const OwnStyle& outer, const OwnStyle& inner) {
  OwnStyle out;
  out.colour = inner.colour ? inner.colour : outer.colour;
  out.background = inner.background ? inner.background : outer.background;
  out.font_size = inner.font_size ? inner.font_size : outer.font_size;
  out.visibility_hidden = inner.visibility_hidden ? inner.visibility_hidden : outer.visibility_hidden;
  out.hard_hidden = outer.hard_hidden || inner.hard_hidden;
  return out;
}

// Lays an inline style over `props` as parse_declarations and
// apply_declarations would, without building the declaration list when the
// text has no comment and no '!'. Values point into `style` or into `owned`.
void apply_inline_style(std::string_view style, PropValues& props, std::vector<css::Declaration>& owned) {
  if (style.find("/*") != std::string_view::npos || style.find('!') != std::string_view::npos) {
    owned = css::parse_declarations(style);
    apply_declarations(owned, props);
    return;
  }
  size_t pos = 0;
  while (pos <= style.size()) {
    size_t semi = style.find(';', pos);
    size_t end = semi == std::string_view::npos ? style.size() : semi;
    std::string_view piece = style.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = css::trim(piece.substr(0, colon));
    std::string_view value = css::trim(piece.substr(colon + 1));
    if (name.empty() || value.empty() || name.size() > 16) continue;
    char lower[16];
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    if (auto p = prop_of(std::string_view(lower, name.size()))) props.set(static_cast<size_t>(*p), value);
  }
}

// All rules of all style elements, in document order; the children of style
// and template elements are not visited. Follows the tree's own links, so the
// visit allocates nothing.
css::StyleSheet collect_style_sheet(const Node* root) {
  css::StyleSheet sheet;
  const Node* n = root;
  while (n) {
    bool skip_children = false;
    if (dom::kind(n) == dom::Kind::Element) {
      if (dom::tag(n) == LXB_TAG_STYLE) {
        std::string text;
        for (const Node* c = dom::first_child(n); c; c = dom::next_sibling(c)) {
          if (dom::kind(c) == dom::Kind::Text) text += dom::text(c);
        }
        auto rules = css::parse_stylesheet(text);
        std::move(rules.begin(), rules.end(), std::back_inserter(sheet));
        skip_children = true;
      } else if (dom::tag(n) == LXB_TAG_TEMPLATE) {
        skip_children = true;
      }
    }
    if (!skip_children && dom::first_child(n)) {
      n = dom::first_child(n);
      continue;
    }
    while (n != root && !dom::next_sibling(n)) n = dom::parent(n);
    n = n == root ? nullptr : dom::next_sibling(n);
  }
  return sheet;
}

class Renderer {
 public:
  Renderer(Walker& w, StyleIndex& styles, size_t link_text_budget, const std::vector<Placement>& placements)
      : w_(w), styles_(styles), link_text_budget_(link_text_budget), placements_(placements) {
    if (placements.empty()) return;
    // Only the elements that enclose others keep their state.
    state_slot_.assign(placements.size(), Placement::NONE);
    uint32_t slots = 0;
    for (const Placement& p : placements) {
      if (p.enclosing != Placement::NONE && state_slot_[p.enclosing] == Placement::NONE) state_slot_[p.enclosing] = slots++;
    }
    states_.resize(slots);
    if (std::any_of(placements.begin(), placements.end(),
                    [](const Placement& p) { return p.carried != Placement::NONE; })) {
      own_.resize(placements.size());
      carried_.resize(placements.size());
    }
  }

  // Depth-first in document order, following the tree's own links; the
  // explicit stack holds only the elements being walked, so depth costs heap.
  void run(const Node* root) {
    const WalkState document_state;
    const Node* n = dom::first_child(root);
    while (n) {
      const WalkState* parent_state = open_.empty() ? &document_state : &open_.back().state;
      const WalkState& s = placement_of(n) ? placed_state(n, *parent_state) : *parent_state;
      bool entered = false;
      switch (dom::kind(n)) {
        case dom::Kind::Document:  // not below the root
        case dom::Kind::Doctype:
        case dom::Kind::Other:
          break;
        case dom::Kind::Text:
          text(n, s);
          break;
        case dom::Kind::Comment:
          if (auto t = comment::comment_text(dom::text(n))) walk::add_side_text(w_, *t, s);
          break;
        case dom::Kind::Element:
          entered = element(n, s);
          break;
      }
      if (entered) {
        if (const Node* child = dom::first_child(n)) {
          n = child;
          continue;
        }
        leave();
      }
      // Next sibling, leaving every element whose last child this was.
      while (!dom::next_sibling(n)) {
        n = n->parent;
        if (!n || n == root) return;
        leave();
      }
      n = dom::next_sibling(n);
    }
  }

 private:
  void append(const TextTarget& target, std::string_view s) {
    walk::append_text(w_, target, s);
    if (!w_.open_links.empty()) add_link_text(s);
  }

  // Appends to the text of the open links, noting where its white-space
  // trimmed content lies, so that closing a link need not rescan the white
  // space it shares with the links around it.
  void add_link_text(std::string_view s) {
    size_t at = w_.link_text.size();
    w_.link_text += s;
    std::string_view content = core::text::trim_white_space(s);
    if (content.empty()) return;
    size_t first = at + static_cast<size_t>(content.data() - s.data());
    link_content_starts_.push_back(first);
    link_content_end_ = first + content.size();
  }

  void text(const Node* n, const WalkState& s) {
    std::string_view raw = dom::text(n);
    std::string cleaned;
    std::string_view out = raw;
    if (has_invisible(raw)) {
      std::string tag_text;
      cleaned = strip_invisible(raw, w_.invisible_count, tag_text);
      out = cleaned;
      if (!tag_text.empty()) {
        if (s.target.segment) w_.segments[*s.target.segment].tag_text += tag_text;
        else w_.visible_tag_text += tag_text;
      }
    }
    if (s.in_link) {
      walk::append_text(w_, s.target, LINK_OPEN_UTF8);
      walk::append_text(w_, s.target, out);
      walk::append_text(w_, s.target, LINK_CLOSE_UTF8);
    } else {
      walk::append_text(w_, s.target, out);
    }
    if (!w_.open_links.empty()) add_link_text(out);
  }

  // The element's local name, ASCII-lowercased (foreign elements keep camel case).
  std::string_view tag_name(const Node* n, lxb_tag_id_t tag) {
    std::string_view name = dom::tag_name(tag);
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return name;
    tag_buf_.assign(name);
    core::text::ascii_lower_in_place(tag_buf_);
    return tag_buf_;
  }

  // The style index's key for the element's tag, looked up once per tag.
  int32_t tag_key(const Node* n, lxb_tag_id_t tag) {
    // Tags without a constant have ids of their own (not small numbers).
    if (tag >= LXB_TAG__LAST_ENTRY) {
      auto [it, added] = other_tag_keys_.try_emplace(tag, UNSEEN);
      if (added) it->second = styles_.tag_key(tag_name(n, tag));
      return it->second;
    }
    size_t id = tag;
    if (id >= tag_keys_.size()) tag_keys_.resize(id + 1, UNSEEN);
    if (tag_keys_[id] == UNSEEN) tag_keys_[id] = styles_.tag_key(tag_name(n, tag));
    return tag_keys_[id];
  }

  // The element's own tag, also where the parser handed the tree builder
  // another.
  lxb_tag_id_t tag_of(const Node* n) const {
    if (auto p = placement_of(n); p && placements_[*p].tag != LXB_TAG__UNDEF) return placements_[*p].tag;
    return dom::tag(n);
  }

  // The element rule; false when the element's children are not walked.
  bool element(const Node* n, const WalkState& s) {
    const lxb_tag_id_t tag = tag_of(n);
    ElementAttrs a = read_attrs(n);
    if (a.event_handler) w_.has_script = true;

    bool is_link = tag == LXB_TAG_A && a[HREF];
    switch (tag) {
      case LXB_TAG_A:
        if (is_link) {
          size_t i = walk::add_link(w_, *a[HREF], LinkKind::Anchor);
          w_.open_links.emplace_back(i, w_.link_text.size());
        }
        break;
      case LXB_TAG_IMG:
        ++w_.image_count;
        if (a[SRC]) walk::add_link(w_, *a[SRC], LinkKind::Image);
        if (!w_.open_links.empty() && a[ALT]) {
          // Counted once, as a side text, when the element is left.
          uint64_t uncounted = 0;
          std::string dropped;
          add_link_text(" " + strip_invisible(*a[ALT], uncounted, dropped) + " ");
        }
        break;
      case LXB_TAG_FORM:
        w_.has_form = true;
        if (a[ACTION]) walk::add_link(w_, *a[ACTION], LinkKind::Form);
        break;
      case LXB_TAG_IFRAME:
        if (a[SRC]) walk::add_link(w_, *a[SRC], LinkKind::Frame);
        break;
      case LXB_TAG_SCRIPT:
        w_.has_script = true;
        return false;
      case LXB_TAG_STYLE:
      case LXB_TAG_TEMPLATE:
        return false;
      default:
        break;
    }

    PropValues props;
    if (!styles_.empty()) styles_.match(tag_key(n, tag), a[ID], a[CLASS].value_or(std::string_view()), props);
    std::vector<css::Declaration> owned;
    if (a[STYLE]) apply_inline_style(*a[STYLE], props, owned);

    OwnStyle own;
    if (auto v = get(props, Prop::Color)) own.colour = css::parse_colour(*v);
    if (!own.colour && tag == LXB_TAG_FONT && a[COLOR]) own.colour = css::parse_colour(*a[COLOR]);
    if (!own.colour && tag == LXB_TAG_BODY && a[TEXT]) own.colour = css::parse_colour(*a[TEXT]);
    if (!props.empty()) {
      own.background = css::background_colour_of(get(props, Prop::BackgroundColor), get(props, Prop::Background));
    }
    if (!own.background && a[BGCOLOR]) own.background = css::parse_colour(*a[BGCOLOR]);
    if (auto v = get(props, Prop::FontSize)) own.font_size = css::parse_length_px(*v);
    if (auto v = get(props, Prop::Visibility)) {
      if (core::text::iequals_ascii(*v, "hidden")) own.visibility_hidden = true;
      else if (core::text::iequals_ascii(*v, "visible")) own.visibility_hidden = false;
    }
    const auto placement = placement_of(n);
    // Inside a hard-hidden element the hard rules change nothing, unless the
    // element's style may be carried elsewhere.
    if (!s.hard_hidden || (placement && !own_.empty())) own.hard_hidden = hard_hidden_by(tag, a, props);

    WalkState st = derive(s, own);
    st.in_link = s.in_link || is_link;
    if (placement) {
      if (uint32_t slot = state_slot_[*placement]; slot != Placement::NONE) states_[slot] = st;
      if (!own_.empty()) own_[*placement] = own;
    }

    Separator sep = Separator::None;
    if (is_block_tag(tag)) {
      append(st.target, "\n\n");
      sep = Separator::BlankLine;
    } else if (tag == LXB_TAG_BR) {
      append(st.target, "\n");
    } else if (tag == LXB_TAG_TD || tag == LXB_TAG_TH) {
      append(st.target, " ");
      sep = Separator::Space;
    }

    OpenElement open{n, st, is_link, sep, std::nullopt, std::nullopt};
    if (dom::tag(n) != LXB_TAG_BR) {
      open.alt = a[ALT];
      open.title = a[TITLE];
    }
    open_.push_back(open);
    return true;
  }

  std::optional<uint32_t> placement_of(const Node* n) const {
    auto p = dom::placement(n);
    if (p && *p >= placements_.size()) return std::nullopt;  // not one of the parser's
    return p;
  }

  // The element rule's steps 5 to 10: N's state from S and N's own style.
  WalkState derive(const WalkState& s, const OwnStyle& own) {
    WalkState st = s;
    if (own.colour) st.colour = *own.colour;
    if (own.background) st.background = *own.background;
    if (own.font_size) st.font_size = own.font_size;
    if (own.visibility_hidden) st.visibility_hidden = *own.visibility_hidden;
    if (s.hard_hidden) {
      st.hard_hidden = st.hidden = true;
    } else if (own.hard_hidden) {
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
    return st;
  }

  // The state a node placed by the parser's bounds inherits: that of the
  // element that would have enclosed it, when there is one and it was
  // walked, with the style of the formatting elements that would have been
  // recreated around it laid over.
  const WalkState& placed_state(const Node* n, const WalkState& parent_state) {
    const Placement& p = placements_[*placement_of(n)];
    const WalkState* s = &parent_state;
    if (p.enclosing != Placement::NONE) {
      if (const auto& enclosing = states_[state_slot_[p.enclosing]]) s = &*enclosing;
    }
    if (p.carried != Placement::NONE && dom::kind(n) == dom::Kind::Element) {
      carried_state_ = derive(*s, carried_style(p.carried));
      return carried_state_;
    }
    return *s;
  }

  // The style of a chain of dropped formatting elements, outermost first,
  // as one element; each chain's style is worked out once.
  const OwnStyle& carried_style(uint32_t tail) {
    chain_path_.clear();
    uint32_t i = tail;
    while (i != Placement::NONE && !carried_[i]) {
      chain_path_.push_back(i);
      i = placements_[i].dropped_before;
    }
    OwnStyle style = i == Placement::NONE ? OwnStyle{} : *carried_[i];
    for (auto it = chain_path_.rbegin(); it != chain_path_.rend(); ++it) {
      // An element not walked yet (moved behind the chain's use) adds nothing.
      if (own_[*it]) style = nest(style, *own_[*it]);
      carried_[*it] = style;
    }
    return *carried_[tail];
  }

  void leave() {
    const OpenElement step = std::move(open_.back());
    open_.pop_back();
    if (step.alt) walk::add_side_text(w_, *step.alt, step.state);
    if (step.title) walk::add_side_text(w_, *step.title, step.state);
    if (step.separator == Separator::BlankLine) append(step.state.target, "\n\n");
    else if (step.separator == Separator::Space) append(step.state.target, " ");
    if (step.closes_link && !w_.open_links.empty()) {
      auto [index, start] = w_.open_links.back();
      w_.open_links.pop_back();
      // The link's text is link_text from `start`, trimmed: it runs from the
      // first content at or after `start` to the end of the last content.
      std::string_view text;
      auto first = std::lower_bound(link_content_starts_.begin(), link_content_starts_.end(), start);
      if (first != link_content_starts_.end()) {
        text = std::string_view(w_.link_text).substr(*first, link_content_end_ - *first);
      }
      if (text.size() > link_text_budget_) {
        // Cut at a character boundary.
        size_t cut = link_text_budget_;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
      }
      link_text_budget_ -= text.size();
      w_.links[index].text.assign(text);
      if (w_.open_links.empty()) {
        w_.link_text.clear();
        link_content_starts_.clear();
        link_content_end_ = 0;
      }
    }
  }

  TextTarget open_segment() {
    w_.segments.emplace_back();
    return TextTarget{w_.segments.size() - 1};
  }

  Walker& w_;
  StyleIndex& styles_;
  std::vector<OpenElement> open_;
  std::string tag_buf_;
  // Links nest only in foreign content, but there each open link keeps a
  // copy of all text inside it; the budget keeps the copies linear in the
  // body's size. No link whose text is part of the body once reaches it.
  size_t link_text_budget_;
  // Offsets in link_text where each appended piece's content (the piece
  // trimmed of White_Space) starts, in order, and where the last one ends.
  std::vector<size_t> link_content_starts_;
  size_t link_content_end_ = 0;
  static constexpr int32_t UNSEEN = INT32_MIN;
  std::vector<int32_t> tag_keys_;
  std::unordered_map<lxb_tag_id_t, int32_t> other_tag_keys_;
  // Per placement: the state of the element as walked, for what it would
  // have enclosed; its own style and the style of the dropped chain ending
  // at it, when there are chains.
  const std::vector<Placement>& placements_;
  std::vector<uint32_t> state_slot_;  // per placement: index into states_, or NONE
  std::vector<std::optional<WalkState>> states_;
  std::vector<std::optional<OwnStyle>> own_;
  std::vector<std::optional<OwnStyle>> carried_;
  std::vector<uint32_t> chain_path_;
  WalkState carried_state_;
};

bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!core::text::is_white_space(core::text::next_scalar(s, i))) return false;
  }
  return true;
}

}  // namespace

Rendered render_html(std::string_view html) { return render_parsed(parse_html(html)); }

Rendered render_parsed(const ParsedHtml& parsed) {
  Walker w;
  w.invisible_count = parsed.marker_count;
  const Node* root = parsed.document.root();
  if (root) {
    css::StyleSheet sheet = parsed.has_style_tag ? collect_style_sheet(root) : css::StyleSheet{};
    StyleIndex styles(sheet);
    Renderer(w, styles, 2 * parsed.input_size + 4096, parsed.placements).run(root);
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
