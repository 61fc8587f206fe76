// Answers the differential test (render_differential.py): reads lines
// "<what>\t<hex of the input>" and writes what the renderer makes of each.
// "render" writes the parsed tree (first attribute of each name), then the
// rendering; the other kinds run one CSS or comment routine.
#include <cstdio>
#include <iostream>
#include <string>
#include <unordered_set>

#include "render/comment.h"
#include "render/css.h"
#include "render/document.h"
#include "render/walk.h"

namespace {

using namespace render;

std::string unhex(const std::string& h) {
  std::string out;
  // Reads two hex digits per byte. A trailing odd digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// "x" keeps empty texts a visible field.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  // The leading "x" also sets these fields apart from the "~" and "none" markers.
  std::string out = "x";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string colour(std::optional<css::Colour> c) {
  // "none" stands for no colour.
  if (!c) return "none";
  return std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b);
}

std::string declarations(const std::vector<css::Declaration>& ds) {
  std::string out;
  for (const auto& d : ds) out += hex(d.name) + ":" + hex(d.value) + ";";
  return out;
}

// Pre-order with a close line per element; test trees are shallow.
void dump(const dom::Node* n) {
  // Doctype, other, text and comment nodes print one line and return without a close line. Only
  // the document and elements list their children and then a closing "/".
  switch (dom::kind(n)) {
    case dom::Kind::Document:
      std::cout << "D\n";
      break;
    case dom::Kind::Doctype:
    case dom::Kind::Other:
      std::cout << "X\n";
      return;
    case dom::Kind::Text:
      std::cout << "T " << hex(dom::text(n)) << "\n";
      return;
    case dom::Kind::Comment:
      std::cout << "C " << hex(dom::text(n)) << "\n";
      return;
    case dom::Kind::Element: {
      std::cout << "E " << hex(dom::local_name(n));
      // Only the first attribute of each name is printed.
      std::unordered_set<std::string_view> seen;
      for (const dom::Attr* a = dom::first_attr(n); a; a = dom::next_attr(a)) {
        if (seen.insert(dom::attr_name(a)).second) std::cout << " " << hex(dom::attr_name(a)) << " " << hex(dom::attr_value(a));
      }
      std::cout << "\n";
      break;
    }
  }
  for (const dom::Node* c = dom::first_child(n); c; c = dom::next_sibling(c)) dump(c);
  std::cout << "/\n";
}

void render_one(const std::string& html) {
  ParsedHtml parsed = parse_html(html);
  // The marker count comes first, then the tree, then the rendering, and "Z" closes the record.
  std::cout << "M " << parsed.marker_count << "\n";
  dump(parsed.document.root());
  Rendered r = render_parsed(parsed);
  std::cout << "R " << hex(r.visible_text) << " " << hex(r.visible_tag_text) << " " << hex(r.segments_tag_text) << " "
            << r.invisible_count << " " << r.image_count << " " << r.has_form << " " << r.has_script << "\n";
  for (const auto& s : r.segments) std::cout << "S " << hex(s) << "\n";
  for (const auto& l : r.links) std::cout << "L " << hex(l.url) << " " << hex(l.text) << " " << int(l.kind) << "\n";
  std::cout << "Z\n";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // A line with no tab gives npos. The kind is then the whole line, and npos + 1 wraps to 0, so
    // the whole line is also unhexed as the input.
    size_t tab = line.find('\t');
    std::string what = line.substr(0, tab);
    std::string in = unhex(line.substr(tab + 1));
    if (what == "render") {
      render_one(in);
      continue;
    }
    std::string out;
    if (what == "colour") {
      out = colour(css::parse_colour(in));
    } else if (what == "background") {
      out = colour(css::first_colour_token(in));
    } else if (what == "length") {
      auto v = css::parse_length_px(in);
      char buf[64] = "none";
      // "%.17g" prints enough digits to carry the double exactly.
      if (v) std::snprintf(buf, sizeof buf, "%.17g", *v);
      out = buf;
    } else if (what == "declarations") {
      out = declarations(css::parse_declarations(in));
    } else if (what == "stylesheet") {
      for (const auto& rule : css::parse_stylesheet(in)) {
        out += "R";
        for (const auto& s : rule.selectors) {
          // "~" marks an absent tag or id. It cannot be mistaken for a hex field, which always
          // starts with "x".
          out += "[" + hex(s.tag.value_or("~")) + "#" + (s.id ? hex(*s.id) : "~");
          for (const auto& c : s.classes) out += "." + hex(c);
          out += "]";
        }
        out += "{" + declarations(rule.declarations) + "}";
      }
    } else if (what == "comment") {
      auto c = comment::comment_text(in);
      out = c ? hex(*c) : "none";
    }
    // Unknown kinds still print an empty line, so the output keeps one line per input line.
    std::cout << out << "\n";
  }
}
