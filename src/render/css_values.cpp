// Numbers, pixel lengths and colours of CSS values.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/text.h"
#include "render/css.h"

namespace render::css {

namespace {

struct NamedColour {
  std::string_view name;
  Colour colour;
};

// CSS Color Module Level 4 named colours, sorted by name.
constexpr std::array<NamedColour, 148> NAMED_COLOURS = {{
    {"aliceblue", {0xf0, 0xf8, 0xff}},
    {"antiquewhite", {0xfa, 0xeb, 0xd7}},
    {"aqua", {0x00, 0xff, 0xff}},
    {"aquamarine", {0x7f, 0xff, 0xd4}},
    {"azure", {0xf0, 0xff, 0xff}},
    {"beige", {0xf5, 0xf5, 0xdc}},
    {"bisque", {0xff, 0xe4, 0xc4}},
    {"black", {0x00, 0x00, 0x00}},
    {"blanchedalmond", {0xff, 0xeb, 0xcd}},
    {"blue", {0x00, 0x00, 0xff}},
    {"blueviolet", {0x8a, 0x2b, 0xe2}},
    {"brown", {0xa5, 0x2a, 0x2a}},
    {"burlywood", {0xde, 0xb8, 0x87}},
    {"cadetblue", {0x5f, 0x9e, 0xa0}},
    {"chartreuse", {0x7f, 0xff, 0x00}},
    {"chocolate", {0xd2, 0x69, 0x1e}},
    {"coral", {0xff, 0x7f, 0x50}},
    {"cornflowerblue", {0x64, 0x95, 0xed}},
    {"cornsilk", {0xff, 0xf8, 0xdc}},
    {"crimson", {0xdc, 0x14, 0x3c}},
    {"cyan", {0x00, 0xff, 0xff}},
    {"darkblue", {0x00, 0x00, 0x8b}},
    {"darkcyan", {0x00, 0x8b, 0x8b}},
    {"darkgoldenrod", {0xb8, 0x86, 0x0b}},
    {"darkgray", {0xa9, 0xa9, 0xa9}},
    {"darkgreen", {0x00, 0x64, 0x00}},
    {"darkgrey", {0xa9, 0xa9, 0xa9}},
    {"darkkhaki", {0xbd, 0xb7, 0x6b}},
    {"darkmagenta", {0x8b, 0x00, 0x8b}},
    {"darkolivegreen", {0x55, 0x6b, 0x2f}},
    {"darkorange", {0xff, 0x8c, 0x00}},
    {"darkorchid", {0x99, 0x32, 0xcc}},
    {"darkred", {0x8b, 0x00, 0x00}},
    {"darksalmon", {0xe9, 0x96, 0x7a}},
    {"darkseagreen", {0x8f, 0xbc, 0x8f}},
    {"darkslateblue", {0x48, 0x3d, 0x8b}},
    {"darkslategray", {0x2f, 0x4f, 0x4f}},
    {"darkslategrey", {0x2f, 0x4f, 0x4f}},
    {"darkturquoise", {0x00, 0xce, 0xd1}},
    {"darkviolet", {0x94, 0x00, 0xd3}},
    {"deeppink", {0xff, 0x14, 0x93}},
    {"deepskyblue", {0x00, 0xbf, 0xff}},
    {"dimgray", {0x69, 0x69, 0x69}},
    {"dimgrey", {0x69, 0x69, 0x69}},
    {"dodgerblue", {0x1e, 0x90, 0xff}},
    {"firebrick", {0xb2, 0x22, 0x22}},
    {"floralwhite", {0xff, 0xfa, 0xf0}},
    {"forestgreen", {0x22, 0x8b, 0x22}},
    {"fuchsia", {0xff, 0x00, 0xff}},
    {"gainsboro", {0xdc, 0xdc, 0xdc}},
    {"ghostwhite", {0xf8, 0xf8, 0xff}},
    {"gold", {0xff, 0xd7, 0x00}},
    {"goldenrod", {0xda, 0xa5, 0x20}},
    {"gray", {0x80, 0x80, 0x80}},
    {"green", {0x00, 0x80, 0x00}},
    {"greenyellow", {0xad, 0xff, 0x2f}},
    {"grey", {0x80, 0x80, 0x80}},
    {"honeydew", {0xf0, 0xff, 0xf0}},
    {"hotpink", {0xff, 0x69, 0xb4}},
    {"indianred", {0xcd, 0x5c, 0x5c}},
    {"indigo", {0x4b, 0x00, 0x82}},
    {"ivory", {0xff, 0xff, 0xf0}},
    {"khaki", {0xf0, 0xe6, 0x8c}},
    {"lavender", {0xe6, 0xe6, 0xfa}},
    {"lavenderblush", {0xff, 0xf0, 0xf5}},
    {"lawngreen", {0x7c, 0xfc, 0x00}},
    {"lemonchiffon", {0xff, 0xfa, 0xcd}},
    {"lightblue", {0xad, 0xd8, 0xe6}},
    {"lightcoral", {0xf0, 0x80, 0x80}},
    {"lightcyan", {0xe0, 0xff, 0xff}},
    {"lightgoldenrodyellow", {0xfa, 0xfa, 0xd2}},
    {"lightgray", {0xd3, 0xd3, 0xd3}},
    {"lightgreen", {0x90, 0xee, 0x90}},
    {"lightgrey", {0xd3, 0xd3, 0xd3}},
    {"lightpink", {0xff, 0xb6, 0xc1}},
    {"lightsalmon", {0xff, 0xa0, 0x7a}},
    {"lightseagreen", {0x20, 0xb2, 0xaa}},
    {"lightskyblue", {0x87, 0xce, 0xfa}},
    {"lightslategray", {0x77, 0x88, 0x99}},
    {"lightslategrey", {0x77, 0x88, 0x99}},
    {"lightsteelblue", {0xb0, 0xc4, 0xde}},
    {"lightyellow", {0xff, 0xff, 0xe0}},
    {"lime", {0x00, 0xff, 0x00}},
    {"limegreen", {0x32, 0xcd, 0x32}},
    {"linen", {0xfa, 0xf0, 0xe6}},
    {"magenta", {0xff, 0x00, 0xff}},
    {"maroon", {0x80, 0x00, 0x00}},
    {"mediumaquamarine", {0x66, 0xcd, 0xaa}},
    {"mediumblue", {0x00, 0x00, 0xcd}},
    {"mediumorchid", {0xba, 0x55, 0xd3}},
    {"mediumpurple", {0x93, 0x70, 0xdb}},
    {"mediumseagreen", {0x3c, 0xb3, 0x71}},
    {"mediumslateblue", {0x7b, 0x68, 0xee}},
    {"mediumspringgreen", {0x00, 0xfa, 0x9a}},
    {"mediumturquoise", {0x48, 0xd1, 0xcc}},
    {"mediumvioletred", {0xc7, 0x15, 0x85}},
    {"midnightblue", {0x19, 0x19, 0x70}},
    {"mintcream", {0xf5, 0xff, 0xfa}},
    {"mistyrose", {0xff, 0xe4, 0xe1}},
    {"moccasin", {0xff, 0xe4, 0xb5}},
    {"navajowhite", {0xff, 0xde, 0xad}},
    {"navy", {0x00, 0x00, 0x80}},
    {"oldlace", {0xfd, 0xf5, 0xe6}},
    {"olive", {0x80, 0x80, 0x00}},
    {"olivedrab", {0x6b, 0x8e, 0x23}},
    {"orange", {0xff, 0xa5, 0x00}},
    {"orangered", {0xff, 0x45, 0x00}},
    {"orchid", {0xda, 0x70, 0xd6}},
    {"palegoldenrod", {0xee, 0xe8, 0xaa}},
    {"palegreen", {0x98, 0xfb, 0x98}},
    {"paleturquoise", {0xaf, 0xee, 0xee}},
    {"palevioletred", {0xdb, 0x70, 0x93}},
    {"papayawhip", {0xff, 0xef, 0xd5}},
    {"peachpuff", {0xff, 0xda, 0xb9}},
    {"peru", {0xcd, 0x85, 0x3f}},
    {"pink", {0xff, 0xc0, 0xcb}},
    {"plum", {0xdd, 0xa0, 0xdd}},
    {"powderblue", {0xb0, 0xe0, 0xe6}},
    {"purple", {0x80, 0x00, 0x80}},
    {"rebeccapurple", {0x66, 0x33, 0x99}},
    {"red", {0xff, 0x00, 0x00}},
    {"rosybrown", {0xbc, 0x8f, 0x8f}},
    {"royalblue", {0x41, 0x69, 0xe1}},
    {"saddlebrown", {0x8b, 0x45, 0x13}},
    {"salmon", {0xfa, 0x80, 0x72}},
    {"sandybrown", {0xf4, 0xa4, 0x60}},
    {"seagreen", {0x2e, 0x8b, 0x57}},
    {"seashell", {0xff, 0xf5, 0xee}},
    {"sienna", {0xa0, 0x52, 0x2d}},
    {"silver", {0xc0, 0xc0, 0xc0}},
    {"skyblue", {0x87, 0xce, 0xeb}},
    {"slateblue", {0x6a, 0x5a, 0xcd}},
    {"slategray", {0x70, 0x80, 0x90}},
    {"slategrey", {0x70, 0x80, 0x90}},
    {"snow", {0xff, 0xfa, 0xfa}},
    {"springgreen", {0x00, 0xff, 0x7f}},
    {"steelblue", {0x46, 0x82, 0xb4}},
    {"tan", {0xd2, 0xb4, 0x8c}},
    {"teal", {0x00, 0x80, 0x80}},
    {"thistle", {0xd8, 0xbf, 0xd8}},
    {"tomato", {0xff, 0x63, 0x47}},
    {"turquoise", {0x40, 0xe0, 0xd0}},
    {"violet", {0xee, 0x82, 0xee}},
    {"wheat", {0xf5, 0xde, 0xb3}},
    {"white", {0xff, 0xff, 0xff}},
    {"whitesmoke", {0xf5, 0xf5, 0xf5}},
    {"yellow", {0xff, 0xff, 0x00}},
    {"yellowgreen", {0x9a, 0xcd, 0x32}},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Lowercase digits only: every path here passes text that parse_colour or first_colour_token has
// already run through ascii_lower.
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : c - 'a' + 10; }
// The characters of a colour keyword or function name; scanning stops at anything else, such as
// '(' or white space.
bool is_word_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_'; }

std::optional<Colour> hash_colour(std::string_view s) {
  // s still holds its leading '#', so sizes 4, 5, 7 and 9 are #rgb, #rgba, #rrggbb and #rrggbbaa;
  // a tail that is not all hex, or any other size, gives none.
  std::string_view digits = s.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), is_hex)) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1])); };
  // A single digit stands for itself repeated: 'a' is 10 * 17 = 170, the same as 0xaa, so "#f0a"
  // is (255, 0, 170).
  auto nibble = [&](size_t i) { return static_cast<uint8_t>(hex_value(digits[i]) * 17); };
  switch (s.size()) {
    case 5:
      // A colour with zero alpha shows nothing and gives none; any other alpha is read past and
      // dropped, so "#0008" is plain black.
      if (digits[3] == '0') return std::nullopt;
      [[fallthrough]];
    case 4:
      return Colour{nibble(0), nibble(1), nibble(2)};
    case 9:
      // Likewise for the long form: "#11223300" gives none, while "#11223380" gives (17, 34, 51).
      if (byte(6) == 0) return std::nullopt;
      [[fallthrough]];
    case 7:
      return Colour{byte(0), byte(2), byte(4)};
    default:
      return std::nullopt;
  }
}

// Splits on commas and on any white space, dropping empty pieces, so "255, 0 ,0" and "255 0 0"
// both give three pieces and the two syntaxes may even mix.
std::vector<std::string_view> split_channels(std::string_view list) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < list.size();) {
    size_t at = i;
    char32_t c = core::text::next_scalar(list, i);
    if (c == ',' || core::text::is_space(c)) {
      if (at > start) pieces.push_back(list.substr(start, at - start));
      start = i;
    }
  }
  // The text after the last separator is the final piece; a trailing separator leaves none.
  if (start < list.size()) pieces.push_back(list.substr(start));
  return pieces;
}

std::optional<Colour> functional_colour(std::string_view s) {
  // s is lowercase here, and "rgb(" cannot match "rgba(", whose fourth character is 'a', not '('.
  bool rgba = s.size() > 5 && s.substr(0, 5) == "rgba(";
  bool rgb = s.size() > 4 && s.substr(0, 4) == "rgb(";
  if (!(rgba || rgb) || s.back() != ')') return std::nullopt;
  size_t open = rgba ? 5 : 4;
  std::string_view inner = s.substr(open, s.size() - 1 - open);
  std::optional<std::string_view> alpha;
  std::string_view channels = inner;
  // In the slash form alpha is the text after the first '/': "rgb(1 2 3 / 50%)" gives channels "1
  // 2 3 " and alpha " 50%".
  size_t slash = inner.find('/');
  if (slash != std::string_view::npos) {
    alpha = inner.substr(slash + 1);
    channels = inner.substr(0, slash);
  }
  auto pieces = split_channels(channels);
  // With a slash exactly three channels must precede it; without one, three or four are allowed, a
  // fourth being the alpha, as in "rgba(0,0,0,0.5)". Any other count gives none.
  if (alpha ? pieces.size() != 3 : (pieces.size() < 3 || pieces.size() > 4)) return std::nullopt;
  if (pieces.size() == 4) alpha = pieces[3];
  Colour c;
  uint8_t* out[3] = {&c.r, &c.g, &c.b};
  for (size_t i = 0; i < 3; ++i) {
    auto v = parse_colour_component(pieces[i]);
    if (!v) return std::nullopt;
    *out[i] = *v;
  }
  // An alpha at or below zero, as a number or a percentage, gives none, since the colour is
  // invisible; an alpha that is not a number, or that has another unit, is ignored and the colour
  // kept.
  if (alpha) {
    if (auto n = parse_number(trim(*alpha))) {
      std::optional<double> a;
      if (n->unit == "%") a = n->value / 100;
      else if (n->unit.empty()) a = n->value;
      if (a && *a <= 0) return std::nullopt;
    }
  }
  return c;
}

}  // namespace

std::optional<Number> parse_number(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t start = i;
  size_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    size_t dot = i++;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) i = dot;  // a lone '.' is no number
  }
  // The number ends at the first other character and no white space is skipped, so " 5" gives none
  // and callers trim first.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  std::string_view digits = text.substr(start, i - start);
  double value = 0;
  // from_chars refuses a trailing '.', which is the same number without it.
  std::string_view conv = digits.back() == '.' ? digits.substr(0, digits.size() - 1) : digits;
  // The fixed format reads no exponent, matching the scan above: "1e3px" gives 1 with unit "e3px".
  auto [ptr, ec] = std::from_chars(conv.data(), conv.data() + conv.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is overflow or underflow: a nonzero digit before the point means the value is
    // at least 1 and so overflowed, giving HUGE_VAL; otherwise it is a tiny fraction with hundreds
    // of leading zeros, giving 0.
    bool nonzero_int = std::any_of(conv.begin(), conv.begin() + int_digits, [](char c) { return c != '0'; });
    value = nonzero_int ? HUGE_VAL : 0.0;
  }
  // The unit is all the text after the number, so "10px solid" has unit "px solid", which
  // parse_length_px then refuses.
  return Number{negative ? -value : value, text.substr(i)};
}

std::optional<double> parse_length_px(std::string_view text) {
  auto n = parse_number(trim(text));
  if (!n) return std::nullopt;
  // Units compare case-insensitively: "12PT" is read as points.
  std::string unit = core::text::ascii_lower(n->unit);
  if (unit.empty() || unit == "px") return n->value;
  // 1pt is 4/3 px, so 12pt gives 16.
  if (unit == "pt") return n->value * 4 / 3;
  // em and rem use a fixed 16px base whatever the font size, so 0.5em gives 8; negative values
  // pass through unchanged.
  if (unit == "em" || unit == "rem") return n->value * 16;
  return std::nullopt;
}

std::optional<uint8_t> parse_colour_component(std::string_view text) {
  auto n = parse_number(trim(text));
  if (!n) return std::nullopt;
  double v;
  // A percentage scales to 0–255: "50%" gives 127.5, which rounds to 128.
  if (n->unit == "%") v = n->value / 100 * 255;
  else if (n->unit.empty()) v = n->value;
  else return std::nullopt;
  // Rounds half up and then clamps, so "300" gives 255, "-5" gives 0, and an overflowed HUGE_VAL
  // gives 255.
  v = std::floor(v + 0.5);
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

std::optional<Colour> named_colour(std::string_view lower_name) {
  // lower_bound is valid only because NAMED_COLOURS is sorted by name; the match is exact and
  // case-sensitive, so callers lowercase first.
  auto it = std::lower_bound(NAMED_COLOURS.begin(), NAMED_COLOURS.end(), lower_name,
                             [](const NamedColour& a, std::string_view b) { return a.name < b; });
  if (it != NAMED_COLOURS.end() && it->name == lower_name) return it->colour;
  return std::nullopt;
}

std::optional<Colour> parse_colour(std::string_view text) {
  // Lowercasing first lets "#FFF", "RGB(0,0,0)" and "Red" all parse.
  std::string s = core::text::ascii_lower(trim(text));
  if (!s.empty() && s[0] == '#') return hash_colour(s);
  if (s.starts_with("rgb(") || s.starts_with("rgba(")) {
    // An "rgb(" value with no closing ')' falls through to named_colour, which finds no such name
    // and gives none.
    if (s.size() > 4 && s.back() == ')') return functional_colour(s);
  }
  // Keywords outside the table, such as "transparent" or "inherit", give none.
  return named_colour(s);
}

std::optional<Colour> first_colour_token(std::string_view value) {
  std::string s = core::text::ascii_lower(trim(value));
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '#') {
      // A '#' takes the run of hex digits after it; a run of the wrong length, like "#12345",
      // gives no colour and the scan goes on after it.
      size_t end = i + 1;
      while (end < s.size() && is_hex(s[end])) ++end;
      if (auto col = parse_colour(std::string_view(s).substr(i, end - i))) return col;
      i = end;
    } else if (is_word_char(c)) {
      size_t end = i;
      while (end < s.size() && is_word_char(s[end])) ++end;
      std::string_view word = std::string_view(s).substr(i, end - i);
      // Any other function, such as url(...), is skipped up to its first ')' so that words inside
      // it, as in "url(red.png)", are not read as colours.
      if (end < s.size() && s[end] == '(') {
        size_t close = s.find(')', end);
        size_t stop = close == std::string::npos ? s.size() : close + 1;
        if (word == "rgb" || word == "rgba") {
          if (auto col = parse_colour(std::string_view(s).substr(i, stop - i))) return col;
        }
        i = stop;
      } else {
        // A bare word counts only if it is a colour keyword: in "no-repeat top blue" only "blue"
        // matches.
        if (auto col = named_colour(word)) return col;
        i = end;
      }
    } else {
      // White space, commas, '/' and '.' only separate tokens; "0.5" is read as the words "0" and
      // "5".
      ++i;
    }
  }
  return std::nullopt;
}

std::optional<Colour> background_colour_of(std::optional<std::string_view> background_color,
                                           std::optional<std::string_view> background) {
  if (background_color) {
    // background-color wins only when it parses; "inherit" or "transparent" there falls back to
    // the shorthand.
    if (auto c = parse_colour(*background_color)) return c;
  }
  // Once a shorthand is present its result is final, even when it holds no colour.
  if (background) return first_colour_token(*background);
  return std::nullopt;
}

}  // namespace render::css
