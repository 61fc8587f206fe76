#include "render/document.h"

#include <lexbor/html/interfaces/template_element.h>
#include <lexbor/html/parser.h>
#include <lexbor/html/tag.h>
#include <lexbor/html/tree.h>
#include <lexbor/html/tree/active_formatting.h>
#include <lexbor/html/tree/insertion_mode.h>
#include <lexbor/html/tree/open_elements.h>
#include <lexbor/tag/tag.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.h"

// Defined (and exported) by lexbor's tag module without a declaration in its
// headers: adds a tag name to a document's tag table.
extern "C" const lxb_tag_data_t* lxb_tag_append(lexbor_hash_t* hash, lxb_tag_id_t tag_id, const lxb_char_t* name,
                                                size_t length);
// Defined (and exported) by lexbor's parser without a declaration in its
// headers: binds the parser to a document, the step of
// lxb_html_parse_chunk_begin after it makes one.
extern "C" lxb_status_t lxb_html_parse_chunk_prepare(lxb_html_parser_t* parser, lxb_html_document_t* document);

namespace render {

namespace dom {

std::string_view tag_name(lxb_tag_id_t tag) {
  size_t len = 0;
  const lxb_char_t* name = lxb_tag_name_by_id(tag, &len);
  return name ? std::string_view(reinterpret_cast<const char*>(name), len) : std::string_view();
}

std::string_view local_name(const Node* n) { return tag_name(tag(n)); }

std::string_view attr_name(const Attr* a) {
  size_t len = 0;
  const lxb_char_t* name = lxb_dom_attr_local_name(const_cast<Attr*>(a), &len);
  return name ? std::string_view(reinterpret_cast<const char*>(name), len) : std::string_view();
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

}  // namespace sentinel

namespace {

// One emptied document a thread, kept for the next parse: making a document
// (memory pools, name tables) costs about as much as parsing a short mail.
// Emptying it frees all but the first block of each pool, so a large body
// leaves nothing large behind.
struct SpareDocument {
  lxb_html_document_t* doc = nullptr;
  ~SpareDocument() {
    if (doc) lxb_html_document_destroy(doc);
  }
};
thread_local SpareDocument spare_document;

lxb_html_document_t* take_spare_document() { return std::exchange(spare_document.doc, nullptr); }

void recycle_document(lxb_html_document_t* doc) {
  if (spare_document.doc) {
    lxb_html_document_destroy(doc);
    return;
  }
  lxb_html_document_clean(doc);
  // What emptying leaves as the last parse set it, back to a new document's.
  doc->dom_document.compat_mode = LXB_DOM_DOCUMENT_CMODE_NO_QUIRKS;
  doc->dom_document.user = nullptr;
  doc->dom_document.node.user = nullptr;
  spare_document.doc = doc;
}

}  // namespace

Document::~Document() {
  if (doc_) recycle_document(doc_);
}

namespace {

using dom::Node;

// Next node in document order within the subtree of `top`, without recursion.
Node* next_in_subtree(Node* n, const Node* top) {
  if (n->first_child) return n->first_child;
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

void scrub_string(lexbor_str_t* s) {
  if (!s || !s->data || !s->length) return;
  const size_t before = s->length;
  s->length = sentinel::compact(reinterpret_cast<char*>(s->data), s->length);
  if (s->length < before) s->data[s->length] = '\0';
}

void scrub_subtree(Node* top) {
  for (Node* n = top; n; n = next_in_subtree(n, top)) {
    switch (dom::kind(n)) {
      case dom::Kind::Text:
      case dom::Kind::Comment:
        scrub_string(&reinterpret_cast<lxb_dom_character_data_t*>(n)->data);
        break;
      case dom::Kind::Element:
        for (dom::Attr* a = dom::first_attr(n); a; a = dom::next_attr(a)) scrub_string(a->value);
        break;
      default:
        break;
    }
  }
}

Node* at(const lexbor_array_t* list, size_t i) { return static_cast<Node*>(list->list[i]); }

void set_at(lexbor_array_t* list, size_t i, Node* n) { list->list[i] = n; }

bool is_marker(const Node* entry) {
  // The marker is one static node; each token scans the list back to it.
  static const Node* const marker = lxb_dom_interface_node(lxb_html_tree_active_formatting_marker());
  return entry == marker;
}

bool in_text_mode(const lxb_html_tree_t* tree) { return tree->mode == lxb_html_tree_insertion_mode_text; }

uint32_t lookup_categories(lxb_tag_id_t tag, lxb_ns_id_t ns) {
  uint32_t cats = 0;
  for (uint32_t bit = LXB_HTML_TAG_CATEGORY_ORDINARY; bit <= LXB_HTML_TAG_CATEGORY_SCOPE_TABLE; bit <<= 1) {
    if (lxb_html_tag_is_category(tag, ns, static_cast<lxb_html_tag_category_t>(bit))) cats |= bit;
  }
  return cats;
}

// The tag's categories (special, formatting, scope boundaries) as bits. Deep
// hostile nesting asks for every element past the cap and every end tag
// there, so the HTML tags' sets are read from a table made once.
uint32_t tag_categories(lxb_tag_id_t tag, lxb_ns_id_t ns) {
  static const auto html = [] {
    std::array<uint32_t, LXB_TAG__LAST_ENTRY> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = lookup_categories(static_cast<lxb_tag_id_t>(i), LXB_NS_HTML);
    return t;
  }();
  if (ns == LXB_NS_HTML && tag < html.size()) return html[tag];
  return lookup_categories(tag, ns);
}

// Tree-builder state that the caps add to lexbor's.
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
  std::vector<lxb_tag_id_t> overflow_tags;
  // Positions in `overflow` of the elements of each tag, innermost last.
  // Indexed by tag id (ids of unknown tags are handed out in order, so this
  // grows with the tags the body names).
  std::unordered_map<lxb_tag_id_t, std::vector<size_t>> tag_at;
  const std::vector<size_t>* positions_of(lxb_tag_id_t tag) const {
    auto it = tag_at.find(tag);
    return it == tag_at.end() || it->second.empty() ? nullptr : &it->second;
  }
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
  // The element on top of the stack when it was last scanned, and its index:
  // no element at or below it but fixed_node keeps its place.
  size_t scanned_top_at = SIZE_MAX;
  Node* scanned_top = nullptr;
  lxb_tag_id_t ignored_tag = LXB_TAG__UNDEF;
  // The name of end tags the tree builder is to ignore: no element has it.
  lxb_tag_id_t unmatched_tag = LXB_TAG__UNDEF;
  // A start tag handed to the tree builder as ignored_tag, and its own tag.
  bool renamed = false;
  lxb_tag_id_t renamed_from = LXB_TAG__UNDEF;
  Node* renamed_node = nullptr;
  // Overflow elements per tag category bit (special, scope boundaries).
  std::vector<uint32_t> overflow_cats;
  // Positions of the overflow elements per tag category bit, innermost last.
  std::array<std::vector<size_t>, 32> category_at;

  const std::vector<size_t>& in_category(lxb_html_tag_category_t category) const {
    return category_at[std::countr_zero(static_cast<uint32_t>(category))];
  }
  bool any(lxb_html_tag_category_t category) const { return !in_category(category).empty(); }

  lxb_tag_id_t tag_of(const Node* n) const {
    if (auto p = dom::placement(n); p && (*placements)[*p].tag != LXB_TAG__UNDEF) return (*placements)[*p].tag;
    return dom::tag(n);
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
  lxb_html_tree_t* tree = nullptr;
  // The tree builder's own token handler, which ours wraps.
  lxb_html_tokenizer_token_f tree_callback = nullptr;
  void* tree_ctx = nullptr;
  // lexbor's mutation steps of the document, which ours wrap.
  const lxb_dom_document_mutation_cb_t* mutation = nullptr;
  bool count_markers = false;
  bool saw_style_tag = false;
  // Elements inserted while the tree builder handles one token, while
  // formatting elements are dropped.
  std::vector<Node*> inserted;
  // Template elements, whose content lexbor keeps in a fragment of its own.
  std::vector<Node*> templates;
  // The nodes of the subtree whose insertion is being reported.
  std::unordered_set<const Node*> walked;
  // Cached hiding_weight of formatting elements.
  std::unordered_map<const Node*, uint8_t> weights;
  std::vector<bool> drop;  // scratch of trim_active_formatting

  uint32_t place(Node* n) {
    if (auto i = dom::placement(n)) return *i;
    placements->emplace_back();
    n->user = reinterpret_cast<void*>(static_cast<uintptr_t>(placements->size()));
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

  void push_overflow(lxb_html_tree_t* tree, Node* n, bool listed) {
    const size_t at = overflow.size();
    overflow_listed.push_back(listed);
    const lxb_tag_id_t tag = tag_of(n);
    overflow.push_back(n);
    overflow_tags.push_back(tag);
    tag_at[tag].push_back(at);
    const bool html = n->ns == LXB_NS_HTML;
    if (html && tag == LXB_TAG_P) p_at.push_back(at);
    if (html && tag == LXB_TAG_LI) li_at.push_back(at);
    if (html && (tag == LXB_TAG_DD || tag == LXB_TAG_DT)) dd_dt_at.push_back(at);
    const uint32_t cats = tag_categories(tag, n->ns);
    overflow_cats.push_back(cats);
    for (uint32_t bits = cats; bits; bits &= bits - 1) category_at[std::countr_zero(bits)].push_back(at);
    const bool address_div_p = html && (tag == LXB_TAG_ADDRESS || tag == LXB_TAG_DIV || tag == LXB_TAG_P);
    if ((cats & LXB_HTML_TAG_CATEGORY_SPECIAL) && !address_div_p) list_bounds.push_back(at);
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
  if (n->ns != LXB_NS_HTML) return false;
  switch (dom::tag(n)) {
    case LXB_TAG_HTML: case LXB_TAG_HEAD: case LXB_TAG_BODY: case LXB_TAG_FRAMESET:
    case LXB_TAG_TEMPLATE: case LXB_TAG_FORM: case LXB_TAG_SELECT:
    case LXB_TAG_TABLE: case LXB_TAG_CAPTION: case LXB_TAG_COLGROUP: case LXB_TAG_TBODY:
    case LXB_TAG_THEAD: case LXB_TAG_TFOOT: case LXB_TAG_TR: case LXB_TAG_TD: case LXB_TAG_TH:
    case LXB_TAG_APPLET: case LXB_TAG_OBJECT: case LXB_TAG_MARQUEE:
    case LXB_TAG_TEXTAREA: case LXB_TAG_TITLE: case LXB_TAG_STYLE: case LXB_TAG_SCRIPT:
    case LXB_TAG_XMP: case LXB_TAG_IFRAME: case LXB_TAG_NOEMBED: case LXB_TAG_NOFRAMES:
    case LXB_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

bool remove_formatting_entry(lxb_html_tree_t* tree, Node* node) {
  // Elements taken off the stack sit above every marker element, so their
  // entries, if any, come after the last marker: search back to it only.
  lexbor_array_t* list = tree->active_formatting;
  for (size_t i = list->length; i > 0; --i) {
    Node* entry = at(list, i - 1);
    if (entry == node) {
      for (size_t j = i - 1; j + 1 < list->length; ++j) set_at(list, j, at(list, j + 1));
      list->length = list->length - 1;
      return true;
    }
    if (is_marker(entry)) return false;
  }
  return false;
}

// Puts the reopened formatting elements back at the end of the list, outermost
// first.
void restore_formatting_entries(lxb_html_tree_t* tree, ParseState& st) {
  for (auto it = st.reopened.rbegin(); it != st.reopened.rend(); ++it) lxb_html_tree_active_formatting_push(tree, *it);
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

void trim_open_elements(lxb_html_tree_t* tree, ParseState& st) {
  lexbor_array_t* open = tree->open_elements;
  // Overflow whose element was closed is closed with it.
  while (!st.bases.empty()) {
    const auto& b = st.bases.back();
    if (open->length >= b.base && at(open, b.base - 1) == b.node) break;
    size_t start = b.start;
    st.bases.pop_back();
    while (st.overflow.size() > start) st.pop_overflow();
  }
  const size_t cap = st.limits.open_elements;
  if (in_text_mode(tree) || open->length <= cap) return;
  // Only the elements above the topmost one that must stay are counted: the
  // stack walks of the tree builder stop at those.
  size_t len = open->length;
  const bool fixed_in_place = st.fixed_at > 0 && st.fixed_at <= len && at(open, st.fixed_at - 1) == st.fixed_node;
  if (fixed_in_place && len - st.fixed_at <= cap) return;
  // Elements that keep their place are only ever pushed on top (the adoption
  // agency rearranges formatting elements alone), and a popped element is
  // never pushed again: while the element the last scan left on top is still
  // at its index, nothing below it needs scanning again. So deep nesting
  // scans what was pushed since, not the whole capped run, for each tag.
  size_t floor = 0;
  if (fixed_in_place && st.scanned_top_at < len && at(open, st.scanned_top_at) == st.scanned_top) {
    floor = st.scanned_top_at + 1;
  }
  size_t first = len;
  while (first > floor && !keeps_place_on_stack(at(open, first - 1))) --first;
  if (floor > 0 && first == floor) first = st.fixed_at;
  st.fixed_at = first;
  st.fixed_node = first > 0 ? at(open, first - 1) : nullptr;
  auto note_top = [&](size_t length) {
    st.scanned_top_at = length - 1;
    st.scanned_top = at(open, length - 1);
  };
  if (len - first <= cap) {
    note_top(len);
    return;
  }
  size_t keep = first + cap;
  Node* top = at(open, keep - 1);
  if (st.bases.empty() || st.bases.back().base != keep || st.bases.back().node != top) {
    st.bases.push_back({keep, top, st.overflow.size()});
  }
  for (size_t i = keep; i < len; ++i) {
    Node* n = at(open, i);
    // A formatting element left in the list would be recreated by the next
    // text while it is open. Only those that set style or colour themselves
    // go back into the list when other tags close them: recreating an entry
    // costs a search of the whole stack at each text, which plain ones (the
    // bulk of hostile nesting) need not pay.
    const bool listed = remove_formatting_entry(tree, n);
    st.push_overflow(tree, n, listed && cached_weight(st, n) == 2);
  }
  while (open->length > keep) lxb_html_tree_open_elements_pop(tree);
  note_top(keep);
}

void trim_active_formatting(lxb_html_tree_t* tree, ParseState& st) {
  lexbor_array_t* list = tree->active_formatting;
  // No part of a list this short can be over the limit, and without chains
  // there is nothing to follow: the usual case skips the scan for the marker.
  if (st.chains.empty() && list->length <= st.limits.active_formatting) return;
  size_t first = list->length;  // first entry after the last marker
  while (first > 0 && !is_marker(at(list, first - 1))) --first;
  Node* marker = first > 0 ? at(list, first - 1) : nullptr;
  // Chains of parts that the tree builder has cleared go with them.
  while (!st.chains.empty()) {
    const auto& c = st.chains.back();
    if (c.first <= first && list->length >= c.first && (c.first == 0 || at(list, c.first - 1) == c.marker)) break;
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
        if (!drop[i - first] && cached_weight(st, at(list, i)) == w) {
          drop[i - first] = true;
          --excess;
        }
      }
    }
    if (!chained) st.chains.push_back({first, marker, Placement::NONE});
    auto& chain = st.chains.back();
    size_t out = first;
    for (size_t i = first; i < list->length; ++i) {
      Node* e = at(list, i);
      if (!drop[i - first]) {
        set_at(list, out++, e);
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
    if (auto p = dom::placement(at(list, first))) {
      Placement& head = (*st.placements)[*p];
      if (head.recreated && head.carried == Placement::NONE) head.carried = st.chains.back().tail;
    }
  }
}

// Elements that keep their place on the stack and may nest: all of those but
// the raw-text ones (closed by the next end tag) and html, head and body (made
// once).
bool nests_in_place(lxb_tag_id_t tag) {
  switch (tag) {
    case LXB_TAG_FRAMESET: case LXB_TAG_TEMPLATE: case LXB_TAG_FORM: case LXB_TAG_SELECT:
    case LXB_TAG_TABLE: case LXB_TAG_CAPTION: case LXB_TAG_COLGROUP: case LXB_TAG_TBODY:
    case LXB_TAG_THEAD: case LXB_TAG_TFOOT: case LXB_TAG_TR: case LXB_TAG_TD: case LXB_TAG_TH:
    case LXB_TAG_APPLET: case LXB_TAG_OBJECT: case LXB_TAG_MARQUEE:
      return true;
    default:
      return false;
  }
}


// After overflow elements closed, text put into `parent` has another
// enclosing element than the text before it, so the two must not merge into
// one node: an empty comment (which renders as nothing) keeps them apart.
void keep_texts_apart(lxb_html_tree_t* tree, Node* parent) {
  Node* last = parent ? parent->last_child : nullptr;
  if (!last || dom::tag(last) != LXB_TAG__TEXT) return;
  lxb_dom_comment_t* gap = lxb_dom_document_create_comment(parent->owner_document, nullptr, 0);
  if (gap) lxb_dom_node_insert_child(parent, lxb_dom_interface_node(gap));
}

// The innermost element of `list` that is still open, on the stack or past
// the depth cap; closed ones are forgotten.
ParseState::Converted* open_converted(lxb_html_tree_t* tree, ParseState& st, std::vector<ParseState::Converted>& list,
                                      lxb_tag_id_t tag) {
  lexbor_array_t* open = tree->open_elements;
  while (!list.empty()) {
    auto& s = list.back();
    if (s.at < open->length && at(open, s.at) == s.node) return &s;
    if (auto* at = st.positions_of(tag); at && st.overflow[at->back()] == s.node) return &s;
    list.pop_back();
  }
  return nullptr;
}

// Table parts that the standard ignores outside tables.
bool table_part(lxb_tag_id_t tag) {
  switch (tag) {
    case LXB_TAG_CAPTION: case LXB_TAG_COL: case LXB_TAG_COLGROUP: case LXB_TAG_TBODY:
    case LXB_TAG_TD: case LXB_TAG_TFOOT: case LXB_TAG_TH: case LXB_TAG_THEAD: case LXB_TAG_TR:
      return true;
    default:
      return false;
  }
}

bool is_heading(lxb_tag_id_t tag) {
  return tag == LXB_TAG_H1 || tag == LXB_TAG_H2 || tag == LXB_TAG_H3 || tag == LXB_TAG_H4 ||
         tag == LXB_TAG_H5 || tag == LXB_TAG_H6;
}

// Start tags that close an open p element in button scope.
bool closes_p(lxb_tag_id_t tag, bool quirks) {
  switch (tag) {
    case LXB_TAG_ADDRESS: case LXB_TAG_ARTICLE: case LXB_TAG_ASIDE: case LXB_TAG_BLOCKQUOTE:
    case LXB_TAG_CENTER: case LXB_TAG_DETAILS: case LXB_TAG_DIALOG: case LXB_TAG_DIR:
    case LXB_TAG_DIV: case LXB_TAG_DL: case LXB_TAG_FIELDSET: case LXB_TAG_FIGCAPTION:
    case LXB_TAG_FIGURE: case LXB_TAG_FOOTER: case LXB_TAG_HEADER: case LXB_TAG_HGROUP:
    case LXB_TAG_MAIN: case LXB_TAG_MENU: case LXB_TAG_NAV: case LXB_TAG_OL: case LXB_TAG_P:
    case LXB_TAG_SECTION: case LXB_TAG_SUMMARY: case LXB_TAG_UL: case LXB_TAG_PRE:
    case LXB_TAG_LISTING: case LXB_TAG_FORM: case LXB_TAG_PLAINTEXT: case LXB_TAG_HR:
    case LXB_TAG_XMP: case LXB_TAG_LI: case LXB_TAG_DD: case LXB_TAG_DT:
      return true;
    case LXB_TAG_TABLE:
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
bool close_overflow_for_start_tag(lxb_html_tree_t* tree, ParseState& st, lxb_tag_id_t tag) {
  if (st.overflow.empty() || st.bases.empty() || st.overflow.back()->ns != LXB_NS_HTML) return false;
  Node* parent = st.bases.back().node;
  const size_t before = st.overflow.size();
  auto close_through = [&](size_t at) {
    while (st.overflow.size() > at) st.pop_overflow();
  };
  bool resolved = false;
  if (tag == LXB_TAG_LI || tag == LXB_TAG_DD || tag == LXB_TAG_DT) {
    // The search stops at the first list item or special element.
    resolved = !st.list_bounds.empty();
    auto item = innermost_in_scope(tag == LXB_TAG_LI ? st.li_at : st.dd_dt_at, st.list_bounds);
    if (item) close_through(*item);
  }
  if (closes_p(tag, tree->document->dom_document.compat_mode == LXB_DOM_DOCUMENT_CMODE_QUIRKS)) {
    const auto& bounds = st.in_category(LXB_HTML_TAG_CATEGORY_SCOPE_BUTTON);
    resolved = resolved || !st.p_at.empty() || !bounds.empty();
    if (auto p = innermost_in_scope(st.p_at, bounds)) close_through(*p);
  }
  if (tag == LXB_TAG_BUTTON) {
    // An open button in scope is closed first.
    static const std::vector<size_t> none;
    const auto* found = st.positions_of(tag);
    const auto& buttons = found ? *found : none;
    const auto& bounds = st.in_category(LXB_HTML_TAG_CATEGORY_SCOPE);
    resolved = !buttons.empty() || !bounds.empty();
    if (auto b = innermost_in_scope(buttons, bounds)) close_through(*b);
  }
  if (is_heading(tag) && !st.overflow.empty()) {
    // The current node is the innermost overflow element.
    resolved = true;
    if (st.overflow.back()->ns == LXB_NS_HTML && is_heading(st.overflow_tags.back())) {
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

EndTag end_tag_in_overflow(lxb_html_tree_t* tree, const ParseState& st, lxb_tag_id_t tag, size_t* at) {
  switch (tag) {
    case LXB_TAG_TEMPLATE: case LXB_TAG_BR: case LXB_TAG_BODY: case LXB_TAG_HTML:
      return EndTag::SearchBelow;
    default:
      break;
  }
  const uint32_t cats = tag_categories(tag, LXB_NS_HTML);
  // Overflow formatting elements are out of the list of active formatting
  // elements, so their end tags take the path of other end tags.
  lxb_html_tag_category_t stop = LXB_HTML_TAG_CATEGORY_SPECIAL;
  if ((cats & LXB_HTML_TAG_CATEGORY_SPECIAL) && !(cats & LXB_HTML_TAG_CATEGORY_FORMATTING)) {
    stop = tag == LXB_TAG_P    ? LXB_HTML_TAG_CATEGORY_SCOPE_BUTTON
           : tag == LXB_TAG_LI ? LXB_HTML_TAG_CATEGORY_SCOPE_LIST_ITEM
                                  : LXB_HTML_TAG_CATEGORY_SCOPE;
  }
  const auto& bounds = st.in_category(stop);
  if (auto* found = st.positions_of(tag)) {
    *at = found->back();
    // An element is a boundary of its own search only below itself.
    return bounds.empty() || bounds.back() <= *at ? EndTag::CloseOverflow : EndTag::Ignore;
  }
  return bounds.empty() ? EndTag::SearchBelow : EndTag::Ignore;
}

// Runs before the tree builder takes each token.
void before_token(lxb_html_tree_t* tree, lxb_html_token_t* token, ParseState& st) {
  st.inserted.clear();
  trim_open_elements(tree, st);
  trim_active_formatting(tree, st);
  // A void element handed over as another stays open: close it.
  if (Node* n = st.renamed_node; n && st.tag_of(n) == LXB_TAG_HR) {
    lexbor_array_t* open = tree->open_elements;
    if (open->length > 0 && at(open, open->length - 1) == n) lxb_html_tree_open_elements_pop(tree);
    else if (!st.overflow.empty() && st.overflow.back() == n) st.pop_overflow();
  }
  st.renamed = false;
  st.renamed_node = nullptr;
  // Insertions matter only once a bound has cut something.
  const bool start = !(token->type & LXB_HTML_TOKEN_TYPE_CLOSE);
  const bool deep = start && tree->open_elements->length >= st.limits.stack_depth && nests_in_place(token->tag_id);
  if (!st.overflow.empty() || !st.chains.empty() || deep) st.watching_inserts = true;
  bool rename = false;
  if (start && !st.overflow.empty() && !in_text_mode(tree) &&
      token->tag_id != LXB_TAG_XMP && token->tag_id != LXB_TAG_PLAINTEXT) {
    // The tree builder sees the element as one of no known kind, which
    // closes nothing; the element keeps its own tag for the walk.
    rename = close_overflow_for_start_tag(tree, st, token->tag_id);
  }
  // Past the depth bound, elements that keep their place on the stack become
  // elements of no known kind, which the cap above can lay flat. Table parts
  // outside tables (converted ones included) are ignored, as the standard
  // ignores them in body content.
  if (deep && table_part(token->tag_id) && tree->mode == lxb_html_tree_insertion_mode_in_body &&
      !open_converted(tree, st, st.tables, LXB_TAG_TABLE)) {
    token->type = static_cast<lxb_html_token_type_t>(token->type | LXB_HTML_TOKEN_TYPE_CLOSE);
    token->tag_id = st.unmatched_tag;
    restore_formatting_entries(tree, st);
    return;
  }
  if (rename || deep) {
    st.renamed = true;
    st.renamed_from = token->tag_id;
    token->tag_id = st.ignored_tag;
  }
  if ((token->type & LXB_HTML_TOKEN_TYPE_CLOSE) && !st.overflow.empty() &&
      !in_text_mode(tree)) {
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
}

// Nodes put beside an overflow element record it as their enclosing one;
// nodes moved elsewhere (by the adoption agency) forget it.
void on_node_inserted(ParseState& st, Node* node) {
  // The parser reports each node of an inserted subtree; only its top moved.
  if (node->parent && st.walked.count(node->parent)) {
    st.walked.insert(node);
    return;
  }
  st.walked.clear();
  st.walked.insert(node);
  if (st.renamed && !st.renamed_node && dom::kind(node) == dom::Kind::Element && dom::tag(node) == st.ignored_tag) {
    st.renamed_node = node;
    (*st.placements)[st.place(node)].tag = st.renamed_from;
    // The tree builder puts it on the stack next.
    if (st.renamed_from == LXB_TAG_TABLE) st.tables.push_back({node, st.tree->open_elements->length});
  }
  if (!st.chains.empty() && dom::kind(node) == dom::Kind::Element) st.inserted.push_back(node);
  Node* enclosing = st.enclosing_for(node->parent);
  if (enclosing) {
    uint32_t e = st.place(enclosing);
    (*st.placements)[st.place(node)].enclosing = e;
  } else if (auto p = dom::placement(node)) {
    (*st.placements)[*p].enclosing = Placement::NONE;
  }
}

// Elements inserted for a token other than their own (recreated formatting
// elements, and those the adoption agency moves) are marked while formatting
// elements are dropped. A start tag's own element is the last it inserts.
void after_token(ParseState& st, const lxb_html_token_t* token) {
  if (st.inserted.empty()) return;
  size_t end = st.inserted.size();
  const bool start = token->tag_id >= LXB_TAG_A && !(token->type & LXB_HTML_TOKEN_TYPE_CLOSE);
  if (start && dom::tag(st.inserted.back()) == token->tag_id) --end;
  for (size_t i = 0; i < end; ++i) (*st.placements)[st.place(st.inserted[i])].recreated = true;
  st.inserted.clear();
}

ParseState* state_of(const Node* node) { return static_cast<ParseState*>(node->owner_document->user); }

lxb_status_t node_inserted(Node* node) {
  ParseState& st = *state_of(node);
  if (node->local_name == LXB_TAG_TEMPLATE && node->ns == LXB_NS_HTML) st.templates.push_back(node);
  if (st.watching_inserts) on_node_inserted(st, node);
  return st.mutation->inserted ? st.mutation->inserted(node) : lxb_status_t(LXB_STATUS_OK);
}

lxb_status_t node_removed(Node* node, Node* old_parent) {
  ParseState& st = *state_of(node);
  if (st.count_markers) st.removed.push_back(node);
  return st.mutation->removed ? st.mutation->removed(node, old_parent) : lxb_status_t(LXB_STATUS_OK);
}

lxb_status_t node_moved(Node* node, Node* old_parent) {
  const auto* m = state_of(node)->mutation;
  return m->moved ? m->moved(node, old_parent) : lxb_status_t(LXB_STATUS_OK);
}
lxb_status_t node_destroyed(Node* node) {
  const auto* m = state_of(node)->mutation;
  return m->destroy ? m->destroy(node) : lxb_status_t(LXB_STATUS_OK);
}
lxb_status_t children_changed(Node* node) {
  const auto* m = state_of(node)->mutation;
  return m->children_changed ? m->children_changed(node) : lxb_status_t(LXB_STATUS_OK);
}
lxb_status_t node_connected(Node* node) {
  const auto* m = state_of(node)->mutation;
  return m->connected ? m->connected(node) : lxb_status_t(LXB_STATUS_OK);
}

// The document's mutation steps while parsing: ours, then lexbor's own.
const lxb_dom_document_mutation_cb_t WATCHED_MUTATION = {
    node_inserted, node_removed, node_moved, node_destroyed, children_changed, node_connected};

lxb_html_token_t* on_token(lxb_html_tokenizer_t* tkz, lxb_html_token_t* token, void* ctx) {
  auto& st = *static_cast<ParseState*>(ctx);
  // Before the caps may hand the tree builder another tag.
  if (token->tag_id == LXB_TAG_STYLE) st.saw_style_tag = true;
  before_token(st.tree, token, st);
  lxb_html_token_t* out = st.tree_callback(tkz, token, st.tree_ctx);
  after_token(st, token);
  return out;
}

// Markers in the subtrees the tree builder dropped (a frameset replacing the
// body): what entered them was scrubbed and counted by then. lexbor frees no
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

// Moves each template's content from its fragment into the element, so that
// the walk and the marker count see it where the markup put it.
void hang_template_contents(const std::vector<Node*>& templates) {
  for (Node* t : templates) {
    lxb_dom_document_fragment_t* content = lxb_html_interface_template(t)->content;
    if (!content) continue;
    Node* holder = lxb_dom_interface_node(content);
    while (Node* c = holder->first_child) {
      lxb_dom_node_remove_wo_events(c);
      lxb_dom_node_insert_child_wo_events(t, c);
    }
  }
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Bodies up to this size leave the thread's parser in place for the next.
constexpr size_t KEEP_PARSER_UP_TO_BYTES = size_t{1} << 20;

// One parser a thread, reused: setting one up costs more than parsing most
// mail. It records no parse errors: lexbor keeps an entry per error, which on
// hostile input would grow with it.
class Parser {
 public:
  Parser() : parser_(lxb_html_parser_create()) {
    if (!parser_ || lxb_html_parser_init(parser_) != LXB_STATUS_OK) {
      lxb_html_parser_destroy(parser_);
      throw std::bad_alloc();
    }
    lxb_html_parser_scripting_set(parser_, false);
    // Repeated attributes are kept (the walk reads the first of each name):
    // lexbor's check for them compares each with all before it.
    parser_->tkz->opt |= LXB_HTML_TOKENIZER_OPT_ATTR_KEEP_DUPLICATE;
    tkz_errors_ = parser_->tkz->parse_errors;
    tree_errors_ = parser_->tree->parse_errors;
    tree_callback_ = parser_->tkz->callback_token_done;
    tree_ctx_ = lxb_html_tokenizer_callback_token_done_ctx(parser_->tkz);
  }
  ~Parser() {
    restore();
    lxb_html_parser_destroy(parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // A new document to parse into, with `on_token` (given the tree builder's
  // own handler and its context) called for each token.
  lxb_html_document_t* begin(lxb_html_tokenizer_token_f on_token, ParseState& st) {
    restore();
    // As lxb_html_parse_chunk_begin, into a recycled document when there is one.
    if (parser_->state != LXB_HTML_PARSER_STATE_BEGIN) lxb_html_parser_clean(parser_);
    lxb_html_document_t* doc = take_spare_document();
    if (!doc) doc = lxb_html_document_interface_create(nullptr);
    if (!doc) return nullptr;
    doc->dom_document.scripting = parser_->tree->scripting;
    doc->dom_document.options = parser_->dom_opt;
    if (lxb_html_parse_chunk_prepare(parser_, doc) != LXB_STATUS_OK) {
      lxb_html_document_destroy(doc);
      return nullptr;
    }
    parser_->tkz->parse_errors = nullptr;
    parser_->tree->parse_errors = nullptr;
    st.tree = parser_->tree;
    st.tree_callback = tree_callback_;
    st.tree_ctx = tree_ctx_;
    lxb_html_tokenizer_callback_token_done_set(parser_->tkz, on_token, &st);
    return doc;
  }
  void parse(std::string_view html) {
    lxb_html_parse_chunk_process(parser_, reinterpret_cast<const lxb_char_t*>(html.data()), html.size());
    lxb_html_parse_chunk_end(parser_);
    restore();
  }

 private:
  void restore() {
    parser_->tkz->parse_errors = tkz_errors_;
    parser_->tree->parse_errors = tree_errors_;
    lxb_html_tokenizer_callback_token_done_set(parser_->tkz, tree_callback_, tree_ctx_);
  }

  lxb_html_parser_t* parser_;
  lexbor_array_obj_t* tkz_errors_;
  lexbor_array_obj_t* tree_errors_;
  lxb_html_tokenizer_token_f tree_callback_;
  void* tree_ctx_;
};

template <size_t N>
lxb_tag_id_t tag_id(lxb_dom_document_t* doc, const char (&name)[N]) {
  const lxb_tag_data_t* data = lxb_tag_append(doc->tags, LXB_TAG__UNDEF, reinterpret_cast<const lxb_char_t*>(name), N - 1);
  if (!data) throw std::bad_alloc();
  return data->tag_id;
}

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

  std::vector<Placement> placements;
  ParseState st;
  st.limits = limits;
  st.placements = &placements;
  st.count_markers = may_hold_markers(html);
  thread_local std::unique_ptr<Parser> parser;
  if (!parser) parser = std::make_unique<Parser>();
  lxb_html_document_t* html_doc = parser->begin(on_token, st);
  if (!html_doc) throw std::bad_alloc();
  Document doc(html_doc);
  lxb_dom_document_t* dom_doc = &html_doc->dom_document;
  // Names the tokenizer cannot produce (it lowercases and stops at white space).
  static constexpr char IGNORED[] = "Ignored tag";
  st.ignored_tag = tag_id(dom_doc, IGNORED);
  static constexpr char UNMATCHED[] = "Unmatched tag";
  st.unmatched_tag = tag_id(dom_doc, UNMATCHED);
  st.mutation = dom_doc->mutation;
  dom_doc->mutation = &WATCHED_MUTATION;
  dom_doc->user = &st;
  parser->parse(html);
  // The tokenizer's buffer keeps the size of the longest token it has held;
  // a parser that has read a large body is not kept.
  if (html.size() > KEEP_PARSER_UP_TO_BYTES) parser.reset();
  dom_doc->mutation = st.mutation;
  dom_doc->user = nullptr;
  hang_template_contents(st.templates);
  const bool count_markers = st.count_markers;

  uint64_t markers = 0;
  if (Node* root = doc.root(); root && count_markers) {
    // Counted before the tree is scrubbed, so that nothing a dropped subtree
    // might share with the tree is scrubbed first.
    markers = dropped_markers(st.removed);
    uint64_t in_tree = subtree_markers(root);
    if (in_tree > 0) scrub_subtree(root);
    markers += in_tree;
  }
  return ParsedHtml{std::move(doc), markers, input_size, std::move(placements), st.saw_style_tag};
}

}  // namespace render
