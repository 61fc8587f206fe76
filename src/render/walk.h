#pragma once
// The walk that turns a parsed body into a Rendered record: visible text,
// hidden segments, links and counts. Driven by an explicit stack, so nesting
// depth costs heap, not call stack.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/css.h"
#include "render/rendered.h"

namespace render {

// One hidden segment while the walk builds it.
struct HiddenSegment {
  std::string text;
  std::string tag_text;
};

// Where a text goes: the visible text (no segment) or a hidden segment.
struct TextTarget {
  std::optional<size_t> segment;
  bool operator==(const TextTarget&) const = default;
};

// The accumulator of one render call.
struct Walker {
  std::string visible_text;
  std::string visible_tag_text;
  std::vector<HiddenSegment> segments;
  std::vector<RenderedLink> links;
  std::string link_text;  // text of the open links
  std::vector<std::pair<size_t, size_t>> open_links;  // (index into links, offset into link_text)
  uint64_t invisible_count = 0;
  uint64_t image_count = 0;
  bool has_form = false;
  bool has_script = false;
};

// Inherited from parent to child.
struct WalkState {
  TextTarget target;
  std::optional<double> font_size;  // px
  bool hard_hidden = false;
  bool hidden = false;
  bool visibility_hidden = false;
  bool in_link = false;
  css::Colour colour{0, 0, 0};
  css::Colour background{255, 255, 255};
};

struct ParsedHtml;

// Renders an already parsed body (render_html is parse_html, then this).
Rendered render_parsed(const ParsedHtml& parsed);

namespace walk {

void append_text(Walker& w, const TextTarget& target, std::string_view text);
// Adds a link from an attribute value; returns its index in links.
size_t add_link(Walker& w, std::string_view value, LinkKind kind);
// An alt or title text, or a comment's text: joins the hidden segment of
// `state`, or opens a segment of its own outside hidden elements.
void add_side_text(Walker& w, std::string_view text, const WalkState& state);

}  // namespace walk

}  // namespace render
