#pragma once
// An HTML body parsed into a DOM by lexbor (HTML tokenizer and tree builder of
// the current standard, scripting off), with the link markers U+F8F0/U+F8F1 removed from every text
// node, comment and attribute value and counted.
//
// Departures from a literal HTML5 tree builder, each to keep tree building
// linear in the input:
// - The tree builder's stack of open elements holds at most MAX_OPEN_ELEMENTS
//   entries above the topmost element that must stay on it (html, body, a
//   table part, template, form, ...; the stack walks of the tree builder stop
//   at those). Past that depth each new element is still created (so its
//   links, images and attributes count), as a child of the deepest element,
//   but what follows it goes in beside it rather than inside it, as browsers
//   do with their tree-depth caps. Every ancestor above the cap stays an
//   ancestor, and each node placed beside an element that would have
//   enclosed it records that element (Placement::enclosing), so that the walk
//   can give it the style and hiding it would have inherited. Tags that close
//   open elements (end tags, and start tags such as p, li or h1 that close
//   some implicitly) are matched against the elements past the cap first, by
//   the standard's rules; when the standard's search ends there, the tree
//   builder is handed a tag that closes nothing (a start tag's element keeps
//   its own tag in Placement::tag); formatting elements there that set style
//   or colour and are closed by other tags go back into the list of active
//   formatting elements, to be recreated as the standard recreates them. The
//   standard algorithm walks the open-element stack for most start tags, so
//   without a cap 100,000 nested divs take tens of seconds.
// - Table parts, templates, forms, selects, objects and framesets do not nest
//   deeper than MAX_STACK_DEPTH open elements: past that depth the tree
//   builder is handed them as elements of no known kind (a form or a link in
//   one is lost; the element is still made, with its attributes and, for the
//   walk, its own tag).
// - The list of active formatting elements keeps at most MAX_ACTIVE_FORMATTING
//   entries after its last marker (the standard bounds only identical ones).
//   Entries whose attributes cannot change what is hidden go first; dropped
//   entries that could are chained (Placement::dropped_before), and the
//   element that is first in the list afterwards records the last of them
//   (Placement::carried), so that the walk can lay their style over what the
//   tree builder recreates.
// - lexbor keeps repeated attributes of one tag; the first of each name is the
//   attribute (as the standard tokenizer keeps only the first), and only that
//   one is scrubbed and counted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <lexbor/dom/interfaces/attr.h>
#include <lexbor/dom/interfaces/character_data.h>
#include <lexbor/dom/interfaces/element.h>
#include <lexbor/dom/interfaces/node.h>
#include <lexbor/html/interfaces/document.h>
#include <lexbor/tag/const.h>

namespace render {

// Run of open elements beyond which new elements are laid in as siblings.
// Mail nests a few dozen levels; Blink and WebKit cap the tree at 512. Most
// start tags walk the whole run, so the cap sets the cost per tag (512 takes
// twice the time of 256 on deep nesting); what the cap would change of the
// hiding is carried by Placement::enclosing instead.
inline constexpr size_t MAX_OPEN_ELEMENTS = 256;

// Depth of the open-element stack from which the elements that keep their
// place on it (table parts, templates, forms, selects, objects, framesets) no
// longer nest: their start tags make elements of no known kind instead, which
// then fall under MAX_OPEN_ELEMENTS. The tree builder looks elements up in the
// whole stack for every text, so depth must be bounded as a whole.
inline constexpr size_t MAX_STACK_DEPTH = 256;

// Entries kept in the list of active formatting elements after its last
// marker; older ones are dropped. Each text and start tag may recreate every
// listed element that is no longer open, so without a bound
// "<p><b id=1></p><p><b id=2></p>..." builds a quadratic number of elements.
inline constexpr size_t MAX_ACTIVE_FORMATTING = 16;

// The bounds above; tests parse without them to compare.
struct ParseLimits {
  size_t open_elements = MAX_OPEN_ELEMENTS;
  size_t stack_depth = MAX_STACK_DEPTH;
  size_t active_formatting = MAX_ACTIVE_FORMATTING;
  // No bounds: quadratic on hostile input.
  static constexpr ParseLimits unbounded() { return {SIZE_MAX, SIZE_MAX, SIZE_MAX}; }
};

// What the bounds changed about one node, for the walk. Nodes that have one
// point to it through their `data` field (index + 1 into
// ParsedHtml::placements); others have none.
struct Placement {
  static constexpr uint32_t NONE = UINT32_MAX;
  // The element the node would have been inside: taken off the open-element
  // stack at the depth cap, it holds none of what followed it. Indexes
  // placements.
  uint32_t enclosing = NONE;
  // The last formatting element dropped from the list of active formatting
  // elements before this one became the list's first entry; the standard
  // tree builder would have recreated the dropped ones around it.
  uint32_t carried = NONE;
  // For a dropped formatting element: the one dropped before it in the same
  // part of the list, or NONE.
  uint32_t dropped_before = NONE;
  // Made by the tree builder for a token of another element (a recreated
  // formatting element) while some were dropped. Only these carry the
  // dropped ones: the elements made for their own tags are inside the
  // dropped ones, or inside what was opened since.
  bool recreated = false;
  // The element's own tag when the tree builder was handed another, so that
  // it would not act on the element's tag below the depth cap.
  lxb_tag_id_t tag = LXB_TAG__UNDEF;
};

namespace dom {

using Node = lxb_dom_node_t;
using Attr = lxb_dom_attr_t;

enum class Kind { Document, Doctype, Comment, Text, Element, Other };

inline Kind kind(const Node* n) {
  switch (n->type) {
    case LXB_DOM_NODE_TYPE_DOCUMENT: return Kind::Document;
    case LXB_DOM_NODE_TYPE_DOCUMENT_TYPE: return Kind::Doctype;
    case LXB_DOM_NODE_TYPE_COMMENT: return Kind::Comment;
    case LXB_DOM_NODE_TYPE_TEXT: return Kind::Text;
    case LXB_DOM_NODE_TYPE_ELEMENT: return Kind::Element;
    default: return Kind::Other;
  }
}

// The element's tag (LXB_TAG_*; tags without a constant have ids of their own).
inline lxb_tag_id_t tag(const Node* n) { return n->local_name; }
inline bool is_html(const Node* n) { return n->ns == LXB_NS_HTML; }

inline Node* first_child(const Node* n) { return n->first_child; }
inline Node* next_sibling(const Node* n) { return n->next; }
inline Node* last_child(const Node* n) { return n->last_child; }
inline Node* prev_sibling(const Node* n) { return n->prev; }
inline Node* parent(const Node* n) { return n->parent; }

inline std::string_view str(const lexbor_str_t* s) {
  return s && s->data ? std::string_view(reinterpret_cast<const char*>(s->data), s->length) : std::string_view();
}

// Index into ParsedHtml::placements, if the node has a placement.
inline std::optional<uint32_t> placement(const Node* n) {
  if (!n->user) return std::nullopt;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n->user) - 1);
}

// Data of a text or comment node.
inline std::string_view text(const Node* n) {
  return str(&reinterpret_cast<const lxb_dom_character_data_t*>(n)->data);
}

// Local name as the parser stores it (lowercase for HTML elements).
std::string_view local_name(const Node* n);
// Name of a tag id.
std::string_view tag_name(lxb_tag_id_t tag);

inline Attr* first_attr(const Node* n) {
  return n->type == LXB_DOM_NODE_TYPE_ELEMENT ? reinterpret_cast<const lxb_dom_element_t*>(n)->first_attr : nullptr;
}
inline Attr* next_attr(const Attr* a) { return a->next; }
std::string_view attr_name(const Attr* a);
inline std::string_view attr_value(const Attr* a) { return str(a->value); }

// Value of the first attribute with this exact (lowercase) name.
std::optional<std::string_view> attribute(const Node* n, std::string_view name);

}  // namespace dom

// Owns a parsed tree.
class Document {
 public:
  explicit Document(lxb_html_document_t* doc) : doc_(doc) {}
  Document(Document&& o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }
  Document& operator=(Document&&) = delete;
  Document(const Document&) = delete;
  ~Document();

  dom::Node* root() const { return doc_ ? lxb_dom_interface_node(doc_) : nullptr; }

 private:
  lxb_html_document_t* doc_;
};

struct ParsedHtml {
  Document document;
  uint64_t marker_count = 0;  // U+F8F0 and U+F8F1 removed from the DOM
  size_t input_size = 0;      // bytes of the body as given
  std::vector<Placement> placements;
  // Whether the body had a style start tag: without one the tree holds no
  // style element, and the walk need not look for a style sheet.
  bool has_style_tag = false;
};

// Parses the whole body as one document: scripting off, not an iframe srcdoc,
// doctype kept, a leading byte-order mark dropped (and not counted). Invalid
// UTF-8 reads as U+FFFD. Never fails.
ParsedHtml parse_html(std::string_view html, const ParseLimits& limits = {});

namespace sentinel {
// Number of U+F8F0 and U+F8F1 in UTF-8 text.
size_t count_sentinels(std::string_view text);
}  // namespace sentinel

}  // namespace render
