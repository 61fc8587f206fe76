/*
 * Reduces a piece of markup to its text, or to nothing when only white space remains. comment_text
 * drops a leading "[if ...]" header and removes style and xml blocks through remove_tag_blocks. It
 * then replaces every other tag with a space. ifind supplies the ASCII case-insensitive search for
 * the tag names.
 */
#include "render/comment.h"

#include "core/text.h"

namespace render::comment {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// First ASCII case-insensitive occurrence of `needle` at or after `from`.
size_t ifind(std::string_view hay, std::string_view needle, size_t from) {
  // An empty needle returns npos rather than matching at from.
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  char first = lower(needle[0]);
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (lower(hay[i]) != first) continue;
    if (core::text::iequals_ascii(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!core::text::is_space(core::text::next_scalar(s, i))) return false;
  }
  return true;
}

}  // namespace

std::string remove_tag_blocks(std::string_view text, std::string_view open, std::string_view close) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t start = ifind(text, open, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, start - pos));
    // A single space stands in for each removed block, so the words on either side stay apart.
    out.push_back(' ');
    // The close tag is searched for from the opening tag onward, so "a<style>b</style>c" becomes
    // "a c". When there is no close tag, or no '>' after it, everything from the opening tag on is
    // dropped.
    size_t end_tag = ifind(text, close, start);
    if (end_tag == std::string_view::npos) return out;
    size_t gt = text.find('>', end_tag);
    if (gt == std::string_view::npos) return out;
    pos = gt + 1;
  }
}

std::optional<std::string> comment_text(std::string_view data) {
  size_t start = 0;
  while (start < data.size()) {
    size_t next = start;
    if (!core::text::is_space(core::text::next_scalar(data, next))) break;
    start = next;
  }
  std::string_view rest = data.substr(start);
  std::string_view working = data;
  // Only a header that begins with "[if" after leading white space is stripped, up to the first
  // ']' and one '>' that follows it. Otherwise the whole data is kept, leading white space
  // included.
  if (rest.size() >= 3 && core::text::iequals_ascii(rest.substr(0, 3), "[if")) {
    size_t bracket = rest.find(']');
    if (bracket != std::string_view::npos) {
      working = rest.substr(bracket + 1);
      if (!working.empty() && working[0] == '>') working.remove_prefix(1);
    }
  }
  // Style blocks are removed first, then xml blocks.
  std::string text = remove_tag_blocks(remove_tag_blocks(working, "<style", "</style"), "<xml", "</xml");

  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t lt = text.find('<', i);
    if (lt == std::string::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, lt - i);
    size_t gt = text.find('>', lt);
    // A '<' with no '>' after it ends the output at that point.
    if (gt == std::string::npos) break;
    out.push_back(' ');
    i = gt + 1;
  }
  if (is_blank(out)) return std::nullopt;
  return out;
}

}  // namespace render::comment
