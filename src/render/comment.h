#pragma once
// The text an HTML comment carries: its data less markup, and the content of
// the conditional comments ("<!--[if mso]>...<![endif]-->") that Outlook shows.
#include <optional>
#include <string>
#include <string_view>

namespace render::comment {

// The comment's text from its data (without "<!--" and "-->"), or nothing when
// only markup or white space is left.
std::optional<std::string> comment_text(std::string_view data);

// Cuts every block from `open` up to the '>' that ends the next `close` at or
// after it, leaving one space; an unclosed block drops the rest of the text.
// Matching is by prefix and ASCII case-insensitive ("<style" matches "<STYLEs").
std::string remove_tag_blocks(std::string_view text, std::string_view open, std::string_view close);

}  // namespace render::comment
