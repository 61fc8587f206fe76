#include "render/document.h"

#include <myhtml/tag.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.h"

namespace render {

namespace dom {

std::string_view local_name(const Node* n) {
  size_t len = 0;
  const char* name = myhtml_tag_name_by_id(n->tree, n->tag_id, &len);
  return name ? std::string_view(name, len) : std::string_view();
}

std::optional<std::string_view> attribute(const Node* n, std::string_view name) {
  for (const Attr* a = first_attr(n); a; a = next_attr(a)) {
    if (attr_name(a) == name) return attr_value(a);
  }
  return std::nullopt;
}

}  // namespace dom

namespace sentinel {

namespace {
// U+F8F0 and U+F8F1 are EF A3 B0 and EF A3 B1 in UTF-8.
bool is_sentinel_at(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEF &&
         static_cast<unsigned char>(s[i + 1]) == 0xA3 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xB0 || static_cast<unsigned char>(s[i + 2]) == 0xB1);
}

size_t first_sentinel(std::string_view s, size_t from) {
  while (from < s.size()) {
    const void* p = std::memchr(s.data() + from, 0xEF, s.size() - from);
    if (!p) return std::string_view::npos;
    size_t i = static_cast<const char*>(p) - s.data();
    if (is_sentinel_at(s, i)) return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

// Compacts `data[0, len)` without sentinels; returns the new length.
size_t compact(char* data, size_t len) {
  std::string_view s(data, len);
  size_t i = first_sentinel(s, 0);
  if (i == std::string_view::npos) return len;
  size_t out = i;
  size_t read = i + 3;
  while (true) {
    size_t next = first_sentinel(s, read);
    size_t end = next == std::string_view::npos ? len : next;
    std::memmove(data + out, data + read, end - read);
    out += end - read;
    if (next == std::string_view::npos) break;
    read = next + 3;
  }
  return out;
}
}  // namespace

size_t count_sentinels(std::string_view text) {
  size_t n = 0;
  for (size_t i = first_sentinel(text, 0); i != std::string_view::npos; i = first_sentinel(text, i + 3)) ++n;
  return n;
}

size_t strip_sentinels(std::string& text) {
  size_t n = count_sentinels(text);
  if (n) text.resize(compact(text.data(), text.size()));
  return n;
}

}  // namespace sentinel

Document::~Document() {
  if (tree_) myhtml_tree_destroy(tree_);
  if (parser_) myhtml_destroy(parser_);
}

namespace {

using dom::Node;

// Next node in document order within the subtree of `top`, without recursion.
Node* next_in_subtree(Node* n, const Node* top) {
  if (n->child) return n->child;
  while (n && n != top) {
    if (n->next) return n->next;
    n = n->parent;
  }
  return nullptr;
}

bool is_first_of_its_name(const dom::Attr* a, const Node* n, size_t attr_count,
                          std::unordered_set<std::string_view>& seen) {
  // Short lists compare pairwise; long ones (hostile markup) use a set.
  if (attr_count <= 8) {
    for (const dom::Attr* b = dom::first_attr(n); b != a; b = dom::next_attr(b)) {
      if (dom::attr_name(b) == dom::attr_name(a)) return false;
    }
    return true;
  }
  return seen.insert(dom::attr_name(a)).second;
}

// Markers a sink would have removed from what entered this node: its text
// (text and comment nodes) or the values of its attributes (first of each name).
uint64_t node_markers(const Node* n) {
  switch (dom::kind(n)) {
    case dom::Kind::Text:
    case dom::Kind::Comment:
      return sentinel::count_sentinels(dom::text(n));
    case dom::Kind::Element: {
      size_t attr_count = 0;
      for (const dom::Attr* a = dom::first_attr(n); a; a = dom::next_attr(a)) ++attr_count;
      if (!attr_count) return 0;
      std::unordered_set<std::string_view> seen;
      uint64_t count = 0;
      for (const dom::Attr* a = dom::first_attr(n); a; a = dom::next_attr(a)) {
        if (is_first_of_its_name(a, n, attr_count, seen)) count += sentinel::count_sentinels(dom::attr_value(a));
      }
      return count;
    }
    default:
      return 0;
  }
}

uint64_t subtree_markers(Node* top) {
  uint64_t count = 0;
  for (Node* n = top; n; n = next_in_subtree(n, top)) count += node_markers(n);
  return count;
}

void scrub_string(mycore_string_t& s) {
  if (!s.data || !s.length) return;
  s.length = sentinel::compact(s.data, s.length);
  if (s.length < s.size) s.data[s.length] = '\0';
}

void scrub_subtree(Node* top) {
  for (Node* n = top; n; n = next_in_subtree(n, top)) {
    switch (dom::kind(n)) {
      case dom::Kind::Text:
      case dom::Kind::Comment:
        if (n->token) scrub_string(n->token->str);
        break;
      case dom::Kind::Element:
        for (dom::Attr* a = dom::first_attr(n); a; a = dom::next_attr(a)) scrub_string(a->value);
        break;
      default:
        break;
    }
  }
}

// Tree-builder state that the caps add to myhtml.
struct ParseState {
  ParseLimits limits;
  std::vector<Placement>* placements = nullptr;
  // Nodes the tree builder took out of the tree. Most are moved (the adoption
  // agency re-inserts them at once), so only those still detached once
  // parsing ends were dropped.
  std::vector<Node*> removed;
  // Elements created past the cap and taken off the open-element stack at
  // once, deepest last, with their tags. They stay open "above" the element
  // they were taken from until their end tag, which is then kept from
  // closing a real ancestor of the same name.
  std::vector<Node*> overflow;
  std::vector<myhtml_tag_id_t> overflow_tags;
  // Positions in `overflow` of the elements of each tag, innermost last.
  // Indexed by tag id (ids of unknown tags are handed out in order, so this
  // grows with the tags the body names).
  std::vector<std::vector<size_t>> tag_at;
  // Where overflow entries hang: stack length `base` with `node` on top;
  // entries from `start` on belong to it. Innermost last.
  struct Base {
    size_t base;
    Node* node;
    size_t start;
  };
  std::vector<Base> bases;
  // The topmost element that must stay on the stack, at index fixed_at - 1,
  // as of the last scan: while it is there, no run above it can be longer
  // than the stack above it.
  size_t fixed_at = 0;
  Node* fixed_node = nullptr;
  myhtml_tag_id_t ignored_tag = MyHTML_TAG__UNDEF;
  // The name of end tags the tree builder is to ignore: no element has it.
  myhtml_tag_id_t unmatched_tag = MyHTML_TAG__UNDEF;
  // A start tag handed to the tree builder as ignored_tag, and its own tag.
  const myhtml_token_node_t* renamed = nullptr;
  myhtml_tag_id_t renamed_from = MyHTML_TAG__UNDEF;
  Node* renamed_node = nullptr;
  // Overflow elements per tag category bit (special, scope boundaries).
  std::vector<uint32_t> overflow_cats;
  // Positions of the overflow elements per tag category bit, innermost last.
  std::array<std::vector<size_t>, 32> category_at;

  const std::vector<size_t>& in_category(myhtml_tag_categories category) const {
    return category_at[std::countr_zero(static_cast<uint32_t>(category))];
  }
  bool any(myhtml_tag_categories category) const { return !in_category(category).empty(); }

  myhtml_tag_id_t tag_of(const Node* n) const {
    if (auto p = dom::placement(n); p && (*placements)[*p].tag != MyHTML_TAG__UNDEF) return (*placements)[*p].tag;
    return n->tag_id;
  }
  // Formatting elements dropped from the list that could change what is
  // hidden, per part of the list: the part after the marker `marker` at
  // index first - 1 (no marker when first is 0). Innermost part last.
  struct DroppedChain {
    size_t first;
    Node* marker;
    uint32_t tail;
  };
  std::vector<DroppedChain> chains;
  bool watching_inserts = false;
  // The token the tree builder is handling.
  const myhtml_token_node_t* token = nullptr;
  // Cached hiding_weight of formatting elements.
  std::unordered_map<const Node*, uint8_t> weights;
  std::vector<bool> drop;  // scratch of trim_active_formatting

  uint32_t place(Node* n) {
    if (auto i = dom::placement(n)) return *i;
    placements->emplace_back();
    n->data = reinterpret_cast<void*>(static_cast<uintptr_t>(placements->size()));
    return static_cast<uint32_t>(placements->size() - 1);
  }

  // Positions in `overflow`, innermost last, of what start tags close there:
  // p, li, and dd or dt elements; and of what ends the search for them:
  // button-scope boundaries (for p), special elements but address, div and
  // p (for li, dd and dt).
  std::vector<size_t> p_at, li_at, dd_dt_at, list_bounds;

  // Whether each overflow element was taken out of the list of active
  // formatting elements; those closed by anything but their own end tag go
  // back into it (reopened, innermost first), to be recreated as the standard
  // recreates the formatting elements that other tags close.
  std::vector<uint8_t> overflow_listed;
  std::vector<Node*> reopened;
  // Tables handed over as elements of no known kind, innermost last, with
  // their index on the open-element stack when made.
  struct Converted {
    Node* node;
    size_t at;
  };
  std::vector<Converted> tables;

  void push_overflow(myhtml_tree_t* tree, Node* n, bool listed) {
    const size_t at = overflow.size();
    overflow_listed.push_back(listed);
    const myhtml_tag_id_t tag = tag_of(n);
    overflow.push_back(n);
    overflow_tags.push_back(tag);
    if (tag >= tag_at.size()) tag_at.resize(tag + 1);
    tag_at[tag].push_back(at);
    const bool html = n->ns == MyHTML_NAMESPACE_HTML;
    if (html && tag == MyHTML_TAG_P) p_at.push_back(at);
    if (html && tag == MyHTML_TAG_LI) li_at.push_back(at);
    if (html && (tag == MyHTML_TAG_DD || tag == MyHTML_TAG_DT)) dd_dt_at.push_back(at);
    uint32_t cats = 0;
    if (const myhtml_tag_context_t* ctx = myhtml_tag_get_by_id(tree->tags, tag); ctx && n->ns < MyHTML_NAMESPACE_LAST_ENTRY) {
      cats = ctx->cats[n->ns];
    }
    overflow_cats.push_back(cats);
    for (uint32_t bits = cats; bits; bits &= bits - 1) category_at[std::countr_zero(bits)].push_back(at);
    const bool address_div_p = html && (tag == MyHTML_TAG_ADDRESS || tag == MyHTML_TAG_DIV || tag == MyHTML_TAG_P);
    if ((cats & MyHTML_TAG_CATEGORIES_SPECIAL) && !address_div_p) list_bounds.push_back(at);
  }

  void pop_overflow() {
    const size_t at = overflow.size() - 1;
    for (auto* v : {&p_at, &li_at, &dd_dt_at, &list_bounds}) {
      if (!v->empty() && v->back() == at) v->pop_back();
    }
    tag_at[overflow_tags.back()].pop_back();
    for (uint32_t bits = overflow_cats.back(); bits; bits &= bits - 1) category_at[std::countr_zero(bits)].pop_back();
    overflow_cats.pop_back();
    if (overflow_listed.back()) reopened.push_back(overflow.back());
    overflow_listed.pop_back();
    overflow.pop_back();
    overflow_tags.pop_back();
    while (!bases.empty() && bases.back().start >= overflow.size()) bases.pop_back();
  }

  // The overflow element that now encloses what is inserted into `parent`.
  Node* enclosing_for(const Node* parent) const {
    if (bases.empty() || bases.back().node != parent || bases.back().start >= overflow.size()) return nullptr;
    return overflow.back();
  }
};

// Elements that must stay on the stack for the tree builder to stay consistent:
// they change the insertion mode, hold a pointer of their own, raw-text content,
// or mark the list of active formatting elements. All but the raw-text ones are
// scope boundaries, so the stack walks stay short above them.
bool keeps_place_on_stack(const Node* n) {
  if (n->ns != MyHTML_NAMESPACE_HTML) return false;
  switch (n->tag_id) {
    case MyHTML_TAG_HTML: case MyHTML_TAG_HEAD: case MyHTML_TAG_BODY: case MyHTML_TAG_FRAMESET:
    case MyHTML_TAG_TEMPLATE: case MyHTML_TAG_FORM: case MyHTML_TAG_SELECT:
    case MyHTML_TAG_TABLE: case MyHTML_TAG_CAPTION: case MyHTML_TAG_COLGROUP: case MyHTML_TAG_TBODY:
    case MyHTML_TAG_THEAD: case MyHTML_TAG_TFOOT: case MyHTML_TAG_TR: case MyHTML_TAG_TD: case MyHTML_TAG_TH:
    case MyHTML_TAG_APPLET: case MyHTML_TAG_OBJECT: case MyHTML_TAG_MARQUEE:
    case MyHTML_TAG_TEXTAREA: case MyHTML_TAG_TITLE: case MyHTML_TAG_STYLE: case MyHTML_TAG_SCRIPT:
    case MyHTML_TAG_XMP: case MyHTML_TAG_IFRAME: case MyHTML_TAG_NOEMBED: case MyHTML_TAG_NOFRAMES:
    case MyHTML_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

bool remove_formatting_entry(myhtml_tree_t* tree, Node* node) {
  // Elements taken off the stack sit above every marker element, so their
  // entries, if any, come after the last marker: search back to it only.
  myhtml_tree_list_t* list = tree->active_formatting;
  for (size_t i = list->length; i > 0; --i) {
    Node* entry = list->list[i - 1];
    if (entry == node) {
      for (size_t j = i - 1; j + 1 < list->length; ++j) list->list[j] = list->list[j + 1];
      list->length = list->length - 1;
      return true;
    }
    if (myhtml_tree_active_formatting_is_marker(tree, entry)) return false;
  }
  return false;
}

// Puts the reopened formatting elements back at the end of the list, outermost
// first.
void restore_formatting_entries(myhtml_tree_t* tree, ParseState& st) {
  for (auto it = st.reopened.rbegin(); it != st.reopened.rend(); ++it) myhtml_tree_active_formatting_append(tree, *it);
  st.reopened.clear();
}

// How much a formatting element's attributes can change what is hidden
// inside it: 2 when they set style or colour themselves, 1 when a style sheet
// can select it, 0 otherwise.
uint8_t hiding_weight(const Node* n) {
  uint8_t w = 0;
  for (const dom::Attr* a = dom::first_attr(n); a; a = dom::next_attr(a)) {
    std::string_view name = dom::attr_name(a);
    if (name == "style" || name == "color" || name == "bgcolor" || name == "hidden" || name == "aria-hidden") return 2;
    if (name == "id" || name == "class") w = 1;
  }
  return w;
}

uint8_t cached_weight(ParseState& st, const Node* n) {
  auto [it, added] = st.weights.try_emplace(n, 0);
  if (added) it->second = hiding_weight(n);
  return it->second;
}

void trim_open_elements(myhtml_tree_t* tree, ParseState& st) {
  myhtml_tree_list_t* open = tree->open_elements;
  // Overflow whose element was closed is closed with it.
  while (!st.bases.empty()) {
    const auto& b = st.bases.back();
    if (open->length >= b.base && open->list[b.base - 1] == b.node) break;
    size_t start = b.start;
    st.bases.pop_back();
    while (st.overflow.size() > start) st.pop_overflow();
  }
  const size_t cap = st.limits.open_elements;
  if (tree->insert_mode == MyHTML_INSERTION_MODE_TEXT || open->length <= cap) return;
  // Only the elements above the topmost one that must stay are counted: the
  // stack walks of the tree builder stop at those.
  size_t len = open->length;
  if (st.fixed_at > 0 && st.fixed_at <= len && open->list[st.fixed_at - 1] == st.fixed_node &&
      len - st.fixed_at <= cap) {
    return;
  }
  size_t first = len;
  while (first > 0 && !keeps_place_on_stack(open->list[first - 1])) --first;
  st.fixed_at = first;
  st.fixed_node = first > 0 ? open->list[first - 1] : nullptr;
  if (len - first <= cap) return;
  size_t keep = first + cap;
  Node* top = open->list[keep - 1];
  if (st.bases.empty() || st.bases.back().base != keep || st.bases.back().node != top) {
    st.bases.push_back({keep, top, st.overflow.size()});
  }
  for (size_t i = keep; i < len; ++i) {
    Node* n = open->list[i];
    // A formatting element left in the list would be recreated by the next
    // text while it is open. Only those that set style or colour themselves
    // go back into the list when other tags close them: recreating an entry
    // costs a search of the whole stack at each text, which plain ones (the
    // bulk of hostile nesting) need not pay.
    const bool listed = remove_formatting_entry(tree, n);
    st.push_overflow(tree, n, listed && cached_weight(st, n) == 2);
  }
  while (open->length > keep) myhtml_tree_open_elements_pop(tree);
}

void trim_active_formatting(myhtml_tree_t* tree, ParseState& st) {
  myhtml_tree_list_t* list = tree->active_formatting;
  size_t first = list->length;  // first entry after the last marker
  while (first > 0 && !myhtml_tree_active_formatting_is_marker(tree, list->list[first - 1])) --first;
  Node* marker = first > 0 ? list->list[first - 1] : nullptr;
  // Chains of parts that the tree builder has cleared go with them.
  while (!st.chains.empty()) {
    const auto& c = st.chains.back();
    if (c.first <= first && list->length >= c.first && (c.first == 0 || list->list[c.first - 1] == c.marker)) break;
    st.chains.pop_back();
  }
  const bool chained = !st.chains.empty() && st.chains.back().first == first;

  const size_t limit = st.limits.active_formatting;
  if (list->length - first > limit) {
    // Drop the entries that matter least to what is hidden, oldest first
    // among equals; those that matter at all join the part's chain.
    size_t excess = list->length - first - limit;
    std::vector<bool>& drop = st.drop;
    drop.assign(list->length - first, false);
    for (uint8_t w = 0; w <= 2 && excess > 0; ++w) {
      for (size_t i = first; i < list->length && excess > 0; ++i) {
        if (!drop[i - first] && cached_weight(st, list->list[i]) == w) {
          drop[i - first] = true;
          --excess;
        }
      }
    }
    if (!chained) st.chains.push_back({first, marker, Placement::NONE});
    auto& chain = st.chains.back();
    size_t out = first;
    for (size_t i = first; i < list->length; ++i) {
      Node* e = list->list[i];
      if (!drop[i - first]) {
        list->list[out++] = e;
      } else {
        if (cached_weight(st, e) > 0) {
          uint32_t p = st.place(e);
          (*st.placements)[p].dropped_before = chain.tail;
          chain.tail = p;
        }
        st.weights.erase(e);
      }
    }
    list->length = out;
  }
  // The first entry, once recreated, is what the tree builder would have
  // recreated inside the dropped ones.
  if (!st.chains.empty() && st.chains.back().first == first && st.chains.back().tail != Placement::NONE &&
      list->length > first) {
    if (auto p = dom::placement(list->list[first])) {
      Placement& head = (*st.placements)[*p];
      if (head.recreated && head.carried == Placement::NONE) head.carried = st.chains.back().tail;
    }
  }
}

// Elements that keep their place on the stack and may nest: all of those but
// the raw-text ones (closed by the next end tag) and html, head and body (made
// once).
bool nests_in_place(myhtml_tag_id_t tag) {
  switch (tag) {
    case MyHTML_TAG_FRAMESET: case MyHTML_TAG_TEMPLATE: case MyHTML_TAG_FORM: case MyHTML_TAG_SELECT:
    case MyHTML_TAG_TABLE: case MyHTML_TAG_CAPTION: case MyHTML_TAG_COLGROUP: case MyHTML_TAG_TBODY:
    case MyHTML_TAG_THEAD: case MyHTML_TAG_TFOOT: case MyHTML_TAG_TR: case MyHTML_TAG_TD: case MyHTML_TAG_TH:
    case MyHTML_TAG_APPLET: case MyHTML_TAG_OBJECT: case MyHTML_TAG_MARQUEE:
      return true;
    default:
      return false;
  }
}

void on_node_inserted(myhtml_tree_t*, myhtml_tree_node_t* node, void* ctx);

// After overflow elements closed, text put into `parent` has another
// enclosing element than the text before it, so the two must not merge into
// one node: an empty comment (which renders as nothing) keeps them apart.
void keep_texts_apart(myhtml_tree_t* tree, Node* parent) {
  Node* last = parent ? parent->last_child : nullptr;
  if (!last || last->tag_id != MyHTML_TAG__TEXT) return;
  Node* gap = myhtml_tree_node_create(tree);
  gap->tag_id = MyHTML_TAG__COMMENT;
  gap->ns = parent->ns;
  myhtml_tree_node_add_child(parent, gap);
}

// The innermost element of `list` that is still open, on the stack or past
// the depth cap; closed ones are forgotten.
ParseState::Converted* open_converted(myhtml_tree_t* tree, ParseState& st, std::vector<ParseState::Converted>& list,
                                      myhtml_tag_id_t tag) {
  myhtml_tree_list_t* open = tree->open_elements;
  while (!list.empty()) {
    auto& s = list.back();
    if (s.at < open->length && open->list[s.at] == s.node) return &s;
    if (tag < st.tag_at.size() && !st.tag_at[tag].empty() && st.overflow[st.tag_at[tag].back()] == s.node) return &s;
    list.pop_back();
  }
  return nullptr;
}

// Table parts that the standard ignores outside tables.
bool table_part(myhtml_tag_id_t tag) {
  switch (tag) {
    case MyHTML_TAG_CAPTION: case MyHTML_TAG_COL: case MyHTML_TAG_COLGROUP: case MyHTML_TAG_TBODY:
    case MyHTML_TAG_TD: case MyHTML_TAG_TFOOT: case MyHTML_TAG_TH: case MyHTML_TAG_THEAD: case MyHTML_TAG_TR:
      return true;
    default:
      return false;
  }
}

bool is_heading(myhtml_tag_id_t tag) {
  return tag == MyHTML_TAG_H1 || tag == MyHTML_TAG_H2 || tag == MyHTML_TAG_H3 || tag == MyHTML_TAG_H4 ||
         tag == MyHTML_TAG_H5 || tag == MyHTML_TAG_H6;
}

// Start tags that close an open p element in button scope.
bool closes_p(myhtml_tag_id_t tag, bool quirks) {
  switch (tag) {
    case MyHTML_TAG_ADDRESS: case MyHTML_TAG_ARTICLE: case MyHTML_TAG_ASIDE: case MyHTML_TAG_BLOCKQUOTE:
    case MyHTML_TAG_CENTER: case MyHTML_TAG_DETAILS: case MyHTML_TAG_DIALOG: case MyHTML_TAG_DIR:
    case MyHTML_TAG_DIV: case MyHTML_TAG_DL: case MyHTML_TAG_FIELDSET: case MyHTML_TAG_FIGCAPTION:
    case MyHTML_TAG_FIGURE: case MyHTML_TAG_FOOTER: case MyHTML_TAG_HEADER: case MyHTML_TAG_HGROUP:
    case MyHTML_TAG_MAIN: case MyHTML_TAG_MENU: case MyHTML_TAG_NAV: case MyHTML_TAG_OL: case MyHTML_TAG_P:
    case MyHTML_TAG_SECTION: case MyHTML_TAG_SUMMARY: case MyHTML_TAG_UL: case MyHTML_TAG_PRE:
    case MyHTML_TAG_LISTING: case MyHTML_TAG_FORM: case MyHTML_TAG_PLAINTEXT: case MyHTML_TAG_HR:
    case MyHTML_TAG_XMP: case MyHTML_TAG_LI: case MyHTML_TAG_DD: case MyHTML_TAG_DT:
      return true;
    case MyHTML_TAG_TABLE:
      return !quirks;
    default:
      return is_heading(tag);
  }
}

// The innermost of `at` when no entry of `bounds` is inside it.
std::optional<size_t> innermost_in_scope(const std::vector<size_t>& at, const std::vector<size_t>& bounds) {
  if (at.empty() || (!bounds.empty() && bounds.back() > at.back())) return std::nullopt;
  return at.back();
}

// The elements a start tag closes implicitly (an open p, li, dd, dt, button
// or heading), when they are overflow elements: the tree builder does not see
// those, and what follows would otherwise stay inside them.
// Returns whether the standard's search of the open elements for this tag
// ends among the overflow elements, so that the tree builder must not search
// the elements below them.
bool close_overflow_for_start_tag(myhtml_tree_t* tree, ParseState& st, myhtml_tag_id_t tag) {
  if (st.overflow.empty() || st.bases.empty() || st.overflow.back()->ns != MyHTML_NAMESPACE_HTML) return false;
  Node* parent = st.bases.back().node;
  const size_t before = st.overflow.size();
  auto close_through = [&](size_t at) {
    while (st.overflow.size() > at) st.pop_overflow();
  };
  bool resolved = false;
  if (tag == MyHTML_TAG_LI || tag == MyHTML_TAG_DD || tag == MyHTML_TAG_DT) {
    // The search stops at the first list item or special element.
    resolved = !st.list_bounds.empty();
    auto item = innermost_in_scope(tag == MyHTML_TAG_LI ? st.li_at : st.dd_dt_at, st.list_bounds);
    if (item) close_through(*item);
  }
  if (closes_p(tag, tree->compat_mode == MyHTML_TREE_COMPAT_MODE_QUIRKS)) {
    const auto& bounds = st.in_category(MyHTML_TAG_CATEGORIES_SCOPE_BUTTON);
    resolved = resolved || !st.p_at.empty() || !bounds.empty();
    if (auto p = innermost_in_scope(st.p_at, bounds)) close_through(*p);
  }
  if (tag == MyHTML_TAG_BUTTON) {
    // An open button in scope is closed first.
    static const std::vector<size_t> none;
    const auto& buttons = tag < st.tag_at.size() ? st.tag_at[tag] : none;
    const auto& bounds = st.in_category(MyHTML_TAG_CATEGORIES_SCOPE);
    resolved = !buttons.empty() || !bounds.empty();
    if (auto b = innermost_in_scope(buttons, bounds)) close_through(*b);
  }
  if (is_heading(tag) && !st.overflow.empty()) {
    // The current node is the innermost overflow element.
    resolved = true;
    if (st.overflow.back()->ns == MyHTML_NAMESPACE_HTML && is_heading(st.overflow_tags.back())) {
      close_through(st.overflow.size() - 1);
    }
  }
  if (st.overflow.size() != before) keep_texts_apart(tree, parent);
  return resolved;
}

// What the standard does with an end tag, given the overflow elements: close
// them down to the innermost of its name, ignore it (a scope boundary, or
// for tags without a scope check a special element, comes first), or search
// on below them (what the tree builder does).
enum class EndTag { CloseOverflow, Ignore, SearchBelow };

EndTag end_tag_in_overflow(myhtml_tree_t* tree, const ParseState& st, myhtml_tag_id_t tag, size_t* at) {
  switch (tag) {
    case MyHTML_TAG_TEMPLATE: case MyHTML_TAG_BR: case MyHTML_TAG_BODY: case MyHTML_TAG_HTML:
      return EndTag::SearchBelow;
    default:
      break;
  }
  const myhtml_tag_context_t* ctx = myhtml_tag_get_by_id(tree->tags, tag);
  const uint32_t cats = ctx ? ctx->cats[MyHTML_NAMESPACE_HTML] : 0;
  // Overflow formatting elements are out of the list of active formatting
  // elements, so their end tags take the path of other end tags.
  myhtml_tag_categories stop = MyHTML_TAG_CATEGORIES_SPECIAL;
  if ((cats & MyHTML_TAG_CATEGORIES_SPECIAL) && !(cats & MyHTML_TAG_CATEGORIES_FORMATTING)) {
    stop = tag == MyHTML_TAG_P    ? MyHTML_TAG_CATEGORIES_SCOPE_BUTTON
           : tag == MyHTML_TAG_LI ? MyHTML_TAG_CATEGORIES_SCOPE_LIST_ITEM
                                  : MyHTML_TAG_CATEGORIES_SCOPE;
  }
  const auto& bounds = st.in_category(stop);
  if (tag < st.tag_at.size() && !st.tag_at[tag].empty()) {
    *at = st.tag_at[tag].back();
    // An element is a boundary of its own search only below itself.
    return bounds.empty() || bounds.back() <= *at ? EndTag::CloseOverflow : EndTag::Ignore;
  }
  return bounds.empty() ? EndTag::SearchBelow : EndTag::Ignore;
}

void* on_token(myhtml_tree_t* tree, myhtml_token_node_t* token, void* ctx) {
  auto& st = *static_cast<ParseState*>(ctx);
  st.token = token;
  trim_open_elements(tree, st);
  trim_active_formatting(tree, st);
  // A void element handed over as another stays open: close it.
  if (Node* n = st.renamed_node; n && st.tag_of(n) == MyHTML_TAG_HR) {
    myhtml_tree_list_t* open = tree->open_elements;
    if (open->length > 0 && open->list[open->length - 1] == n) myhtml_tree_open_elements_pop(tree);
    else if (!st.overflow.empty() && st.overflow.back() == n) st.pop_overflow();
  }
  st.renamed = nullptr;
  st.renamed_node = nullptr;
  // Insertions matter only once a bound has cut something.
  const bool start = !(token->type & MyHTML_TOKEN_TYPE_CLOSE);
  const bool deep = start && tree->open_elements->length >= st.limits.stack_depth && nests_in_place(token->tag_id);
  if (!st.watching_inserts && (!st.overflow.empty() || !st.chains.empty() || deep)) {
    myhtml_callback_tree_node_insert_set(tree, on_node_inserted, &st);
    st.watching_inserts = true;
  }
  bool rename = false;
  if (start && !st.overflow.empty() && tree->insert_mode != MyHTML_INSERTION_MODE_TEXT &&
      token->tag_id != MyHTML_TAG_XMP && token->tag_id != MyHTML_TAG_PLAINTEXT) {
    // The tree builder sees the element as one of no known kind, which
    // closes nothing; the element keeps its own tag for the walk.
    rename = close_overflow_for_start_tag(tree, st, token->tag_id);
  }
  // Past the depth bound, elements that keep their place on the stack become
  // elements of no known kind, which the cap above can lay flat. Table parts
  // outside tables (converted ones included) are ignored, as the standard
  // ignores them in body content.
  if (deep && table_part(token->tag_id) && tree->insert_mode == MyHTML_INSERTION_MODE_IN_BODY &&
      !open_converted(tree, st, st.tables, MyHTML_TAG_TABLE)) {
    token->type = static_cast<myhtml_token_type>(token->type | MyHTML_TOKEN_TYPE_CLOSE);
    token->tag_id = st.unmatched_tag;
    restore_formatting_entries(tree, st);
    return ctx;
  }
  if (rename || deep) {
    st.renamed = token;
    st.renamed_from = token->tag_id;
    token->tag_id = st.ignored_tag;
  }
  if ((token->type & MyHTML_TOKEN_TYPE_CLOSE) && !st.overflow.empty() &&
      tree->insert_mode != MyHTML_INSERTION_MODE_TEXT) {
    size_t at = 0;
    switch (end_tag_in_overflow(tree, st, token->tag_id, &at)) {
      case EndTag::CloseOverflow: {
        // The tree builder sees an end tag that matches nothing.
        Node* parent = st.bases.empty() ? nullptr : st.bases.back().node;
        Node* own = st.overflow[at];
        while (st.overflow.size() > at) st.pop_overflow();
        // Its own end tag takes a formatting element out of the list.
        if (!st.reopened.empty() && st.reopened.back() == own) st.reopened.pop_back();
        token->tag_id = st.unmatched_tag;
        keep_texts_apart(tree, parent);
        break;
      }
      case EndTag::Ignore:
        token->tag_id = st.unmatched_tag;
        break;
      case EndTag::SearchBelow:
        break;
    }
  }
  restore_formatting_entries(tree, st);
  return ctx;
}

// Nodes put beside an overflow element record it as their enclosing one;
// nodes moved elsewhere (by the adoption agency) forget it. Elements made
// for another token are marked while formatting elements are dropped.
void on_node_inserted(myhtml_tree_t* tree, myhtml_tree_node_t* node, void* ctx) {
  auto& st = *static_cast<ParseState*>(ctx);
  if (st.renamed && node->token == st.renamed && !st.renamed_node) {
    st.renamed_node = node;
    (*st.placements)[st.place(node)].tag = static_cast<uint32_t>(st.renamed_from);
    // The tree builder puts it on the stack next.
    if (st.renamed_from == MyHTML_TAG_TABLE) st.tables.push_back({node, tree->open_elements->length});
  }
  if (!st.chains.empty() && node->token && node->token != st.token && dom::kind(node) == dom::Kind::Element) {
    (*st.placements)[st.place(node)].recreated = true;
  }
  Node* enclosing = st.enclosing_for(node->parent);
  if (enclosing) {
    uint32_t e = st.place(enclosing);
    (*st.placements)[st.place(node)].enclosing = e;
  } else if (auto p = dom::placement(node)) {
    (*st.placements)[*p].enclosing = Placement::NONE;
  }
}

void on_node_removed(myhtml_tree_t*, myhtml_tree_node_t* node, void* ctx) {
  static_cast<ParseState*>(ctx)->removed.push_back(node);
}

// Markers in the subtrees the tree builder dropped (a frameset replacing the
// body): what entered them was scrubbed and counted by then. myhtml frees no
// node while parsing, so the recorded pointers stay valid.
uint64_t dropped_markers(std::vector<Node*>& removed) {
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  uint64_t count = 0;
  for (Node* n : removed) {
    if (!n->parent) count += subtree_markers(n);
  }
  return count;
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Whether the tree can hold a marker at all: the body holds one as UTF-8 or
// as a numeric character reference. Most bodies hold neither, and then the
// tree needs no scan.
bool may_hold_markers(std::string_view html) {
  if (sentinel::count_sentinels(html) > 0) return true;
  for (size_t i = html.find("&#"); i != std::string_view::npos; i = html.find("&#", i + 2)) {
    size_t j = i + 2;
    bool hex = j < html.size() && (html[j] == 'x' || html[j] == 'X');
    if (hex) ++j;
    uint32_t value = 0;
    for (; j < html.size(); ++j) {
      char c = html[j];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = (c | 0x20) - 'a' + 10;
      else break;
      value = value * (hex ? 16 : 10) + digit;
      if (value > 0x10FFFF) break;
    }
    if (value == 0xF8F0 || value == 0xF8F1) return true;
  }
  return false;
}

}  // namespace

ParsedHtml parse_html(std::string_view html, const ParseLimits& limits) {
  const size_t input_size = html.size();
  std::string repaired;
  if (!core::text::is_valid_utf8(html)) {
    repaired = core::text::sanitize_utf8(html);
    html = repaired;
  }
  if (html.substr(0, BOM.size()) == BOM) html.remove_prefix(BOM.size());

  myhtml_t* parser = myhtml_create();
  myhtml_init(parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  myhtml_tree_t* tree = myhtml_tree_create();
  myhtml_tree_init(tree, parser);
  Document doc(parser, tree);

  std::vector<Placement> placements;
  ParseState st;
  st.limits = limits;
  st.placements = &placements;
  const bool count_markers = may_hold_markers(html);
  // A name the tokenizer cannot produce (it lowercases and stops at white space).
  static constexpr char IGNORED[] = "Ignored tag";
  st.ignored_tag = myhtml_tag_add(tree->tags, IGNORED, sizeof IGNORED - 1, MyHTML_TOKENIZER_STATE_DATA, false);
  static constexpr char UNMATCHED[] = "Unmatched tag";
  st.unmatched_tag = myhtml_tag_add(tree->tags, UNMATCHED, sizeof UNMATCHED - 1, MyHTML_TOKENIZER_STATE_DATA, false);
  myhtml_callback_after_token_done_set(tree, on_token, &st);
  if (count_markers) myhtml_callback_tree_node_remove_set(tree, on_node_removed, &st);
  myhtml_parse(tree, MyENCODING_UTF_8, html.data(), html.size());
  // The last token may have recreated formatting elements.
  trim_active_formatting(tree, st);
  myhtml_callback_after_token_done_set(tree, nullptr, nullptr);
  myhtml_callback_tree_node_insert_set(tree, nullptr, nullptr);
  myhtml_callback_tree_node_remove_set(tree, nullptr, nullptr);

  uint64_t markers = 0;
  if (Node* root = doc.root(); root && count_markers) {
    // Counted before the tree is scrubbed, so that nothing a dropped subtree
    // might share with the tree is scrubbed first.
    markers = dropped_markers(st.removed);
    uint64_t in_tree = subtree_markers(root);
    if (in_tree > 0) scrub_subtree(root);
    markers += in_tree;
  }
  return ParsedHtml{std::move(doc), markers, input_size, std::move(placements)};
}

}  // namespace render
