#pragma once
// The rendering of one message body: what a reader sees, what a reader cannot
// see, the links, and a few counts. Built by render_html / render_text; a
// message without a body gets a default-constructed Rendered.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace render {

// U+F8F0 / U+F8F1 bracket each piece of link text in the rendered texts. The
// parser removes them from the input (and counts them), so every one in the
// output was written by the renderer.
inline constexpr char32_t LINK_OPEN = U'\uF8F0';
inline constexpr char32_t LINK_CLOSE = U'\uF8F1';
inline constexpr std::string_view LINK_OPEN_UTF8 = "\xEF\xA3\xB0";
inline constexpr std::string_view LINK_CLOSE_UTF8 = "\xEF\xA3\xB1";

enum class LinkKind : uint8_t {
  Anchor = 0,  // a with href
  Image = 1,   // img with src
  Form = 2,    // form with action
  Frame = 3,   // iframe with src
};

struct RenderedLink {
  // The attribute value trimmed of White_Space, then without tab, LF and CR.
  // Not passed through strip_invisible. May be empty.
  std::string url;
  // Anchors: the text inside the link, trimmed of White_Space. Others: empty.
  std::string text;
  LinkKind kind = LinkKind::Anchor;

  bool operator==(const RenderedLink&) const = default;
};

struct Rendered {
  // Visible text in document order with block separators; text inside links
  // is bracketed per text node by LINK_OPEN ... LINK_CLOSE.
  std::string visible_text;
  // One entry per hidden segment whose text is not blank, in opening order.
  std::vector<std::string> segments;
  // ASCII decoded from tag characters in visible text nodes.
  std::string visible_tag_text;
  // Tag texts of all hidden segments (blank ones included), concatenated.
  std::string segments_tag_text;
  // In document order of the start tags that made them; hidden ones included.
  std::vector<RenderedLink> links;
  // Markers removed while parsing plus invisible characters removed from text
  // nodes and side texts (alt, title, comments).
  uint64_t invisible_count = 0;
  uint64_t image_count = 0;  // img elements, hidden ones included
  bool has_form = false;
  bool has_script = false;  // a script element or an on* event-handler attribute

  bool operator==(const Rendered&) const = default;
};

// Renders an HTML body (UTF-8; invalid sequences read as U+FFFD). Never fails.
Rendered render_html(std::string_view html);

// Renders a plain-text body: the text is escaped ('&', '<', '>') and wrapped in
// <pre>...</pre>, then rendered as HTML. Never fails.
Rendered render_text(std::string_view text);

// Removes the invisible characters (U+00AD, U+200B-U+200D, U+202A-U+202E,
// U+2060, U+2066-U+2069, U+FEFF, U+E0000-U+E007F) from UTF-8 text. Each one
// removed adds 1 to `counter`; tag characters U+E0020-U+E007E also append their
// ASCII character to `tag_text`. Nothing else changes. When there is nothing
// to remove, counter and tag_text are untouched.
std::string strip_invisible(std::string_view text, uint64_t& counter, std::string& tag_text);

}  // namespace render
