#pragma once
// The renderer's small CSS engine: just enough to tell whether text is hidden.
// It reads the rules of <style> elements with compound selectors (tag, id,
// classes), inline style attributes, a flat cascade in which the last
// declaration of a property wins, and numbers, pixel lengths and colours.
// Everything else (combinators, pseudo-classes, attribute selectors, at-rules,
// specificity, !important, other units) is skipped; nothing is an error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace render::css {

struct Declaration {
  std::string name;   // trimmed, ASCII-lowercased
  std::string value;  // "!important" removed, trimmed, case kept

  bool operator==(const Declaration&) const = default;
};

// What one comma-separated selector requires; at least one part is present.
struct CompoundSelector {
  std::optional<std::string> tag;  // lowercase
  std::optional<std::string> id;   // lowercase
  std::vector<std::string> classes;  // lowercase, in source order

  bool operator==(const CompoundSelector&) const = default;
};

struct StyleRule {
  std::vector<CompoundSelector> selectors;  // never empty
  std::vector<Declaration> declarations;

  bool operator==(const StyleRule&) const = default;
};

using StyleSheet = std::vector<StyleRule>;

struct Colour {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

struct Number {
  double value = 0;
  std::string_view unit;  // the rest of the text after the number
};

// Removes every "/*" up to and including the next "*/" (to the end when unclosed).
std::string strip_comments(std::string_view text);

std::vector<StyleRule> parse_stylesheet(std::string_view css);

// Yields the valid selectors of a selector list one by one: call with pos = 0
// and repeat while it returns a selector.
std::optional<CompoundSelector> next_selector(std::string_view prelude, size_t& pos);
// Adds one token of a selector: `kind` is 0 for the leading tag, '#' or '.'.
void push_selector_token(CompoundSelector& sel, char kind, std::string_view token);

// Declarations of every rule matching the element (rule order), the reference
// linear scan. The renderer uses StyleIndex, which gives the same lookups.
std::vector<Declaration> matched_declarations(const StyleSheet& sheet, std::string_view tag,
                                              std::optional<std::string_view> id,
                                              const std::vector<std::string>& classes);

std::vector<Declaration> parse_declarations(std::string_view block);

// [+-](digits[.digits*] | .digits) then a unit; no exponent.
std::optional<Number> parse_number(std::string_view text);
// Pixels from px (or no unit), pt, em and rem; anything else gives none.
std::optional<double> parse_length_px(std::string_view text);
std::optional<Colour> parse_colour(std::string_view text);
std::optional<uint8_t> parse_colour_component(std::string_view text);
// The 148 CSS Color 4 keywords, exact lowercase match.
std::optional<Colour> named_colour(std::string_view lower_name);
// First colour in a background shorthand value.
std::optional<Colour> first_colour_token(std::string_view value);
// background-color when it reads as a colour, else a colour in the background
// shorthand, from the last values of the two properties.
std::optional<Colour> background_colour_of(std::optional<std::string_view> background_color,
                                           std::optional<std::string_view> background);

// Trims White_Space and U+2800.
std::string_view trim(std::string_view s);
bool is_ascii_space(char c);

}  // namespace render::css
