#pragma once
// Header text operations: white space, comments, charsets and RFC 2047
// encoded words. White space here is Unicode White_Space plus U+2800. Every
// function accepts any input and returns a text; none reports an error.
#include <optional>
#include <string>
#include <string_view>

namespace mail {

// The text without white space at either end.
std::string trim_space(std::string_view s);

// Each inner run of white space becomes "\n" when it holds two or more line
// feeds, else one space; runs at either end are dropped. So a folded line
// becomes one space and a blank line between paragraphs one "\n".
std::string collapse_space(std::string_view s);

// Drops parenthesised comments, nesting counted; a ")" outside any comment
// stays. Quotes and backslashes are not special, so an unclosed "(" drops the
// rest of the text.
std::string strip_comments(std::string_view s);

// Decodes bytes in the WHATWG encoding named by `label` (UTF-8 without a
// label, for an unknown label, and for the "replacement" encoding). Latin-1
// and ASCII labels read as windows-1252. Malformed bytes become U+FFFD; a
// leading byte-order mark is kept as a character.
std::string decode_charset(std::string_view bytes, std::optional<std::string_view> label);

// RFC 2047 decoding of a header value, then collapse_space. Words that do not
// decode stay as written; white space between two decoded words is dropped.
std::string decode_encoded_words(std::string_view value);

}  // namespace mail
