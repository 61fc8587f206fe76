/*
 * Tests the CSS layer. It covers parsing stylesheets down to compound selectors, declaration lists
 * and comment stripping, case-insensitive selector matching, and length, colour and background
 * values. selector_texts flattens parsed rules into strings so whole sheets compare in one
 * expectation. The StyleIndex tests check the index against matched_declarations read through
 * find_declaration on random sheets, and show that a spent test budget stops later matches.
 */
#include <gtest/gtest.h>

#include <random>

#include "render/css.h"
#include "render/style.h"

namespace render::css {
namespace {

// The reference the style index is checked against: the value of the last
// declaration with exactly this name.
std::optional<std::string_view> find_declaration(const std::vector<Declaration>& decls, std::string_view name) {
  // Walking backwards makes the last declaration win, so "color: red; color: blue" gives "blue".
  // Names compare exactly, with no case folding.
  for (auto it = decls.rbegin(); it != decls.rend(); ++it) {
    if (it->name == name) return std::string_view(it->value);
  }
  return std::nullopt;
}

// An absent tag prints as "*", so ".x" reads "*.x".
std::vector<std::string> selector_texts(const std::vector<StyleRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    for (const auto& s : r.selectors) {
      std::string t = s.tag.value_or("*");
      if (s.id) t += "#" + *s.id;
      for (const auto& c : s.classes) t += "." + c;
      out.push_back(t);
    }
    // The "|" after each rule keeps rule boundaries visible, so two one-selector rules differ from
    // one rule with two selectors.
    out.push_back("|");
  }
  return out;
}

TEST(Stylesheet, KeepsOnlyCompoundSelectorsOfPlainRules) {
  struct Case {
    const char* css;
    std::vector<std::string> selectors;  // per rule, closed by "|"
  };
  // Per these cases, a selector with a combinator, attribute, pseudo-class or parenthesis is
  // dropped while its siblings stay, and a rule left with no selector vanishes. A bare "*" counts
  // as no selector. Names are lowercased, and a repeated id keeps the last one ("#a#b" gives
  // "*#b").
  const Case cases[] = {
      {"div p { display: none }", {}},
      {"p, a:hover { display: none }", {"p", "|"}},
      {"* { display: none }", {}},
      {"*.x { display: none }", {"*.x", "|"}},
      {"@media screen { .x { display: none } } .y { display: none }", {"*.y", "|"}},
      {"} .x { display: none }", {}},
      {"p { color: red", {}},
      {"p { color: red } /* open", {"p", "|"}},
      {"@import url(x.css); P.Note#X, #a#b.c.D {color:red}", {"p#x.note", "*#b.c.d", "|"}},
      {"a[href], b > i, c ~ d, e + f, g(h) {x:y} h1{x:y}", {"h1", "|"}},
      {"stray text; p{x:y}", {"p", "|"}},
      {"p { a { b: c } } q{x:y}", {"p", "|", "q", "|"}},
      // Comment delimiters around a sheet stand between rules, as browsers read them.
      {"<!--\n.x { display: none }\n.y{a:b}\n-->", {"*.x", "|", "*.y", "|"}},
      {"<!-- --> p{x:y} -->", {"p", "|"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selector_texts(parse_stylesheet(c.css)), c.selectors) << c.css;
  }
}

TEST(Stylesheet, DeclarationsKeepSourceOrderAndDropImportant) {
  // "!IMPORTANT" is stripped whatever its case, and both declarations stay in source order.
  auto rules = parse_stylesheet("p { color: red !IMPORTANT; color: blue }");
  ASSERT_EQ(rules.size(), 1u);
  std::vector<Declaration> want = {{"color", "red"}, {"color", "blue"}};
  EXPECT_EQ(rules[0].declarations, want);
  EXPECT_EQ(find_declaration(rules[0].declarations, "color"), "blue");
  EXPECT_EQ(find_declaration(rules[0].declarations, "background"), std::nullopt);

  std::vector<Declaration> only_margin = {{"margin", "0"}};
  // Empty entries and an entry with no colon are dropped.
  EXPECT_EQ(parse_declarations("margin:0;;padding"), only_margin);
  std::vector<Declaration> cleaned = {{"display", "None"}};
  // Names are lowercased but values keep their case. Comments vanish, and entries with an empty
  // name or value are dropped.
  EXPECT_EQ(parse_declarations(" DISPLAY /*x*/ : None ; : v; e: ;"), cleaned);
}

TEST(Stylesheet, CommentsDoNotNestAndRunToTheEndWhenOpen) {
  EXPECT_EQ(strip_comments("a/* x /* y */b*/c"), "ab*/c");
  EXPECT_EQ(strip_comments("a/* open"), "a");
}

TEST(Matching, CompoundSelectorsCompareCaseInsensitively) {
  auto sheet = parse_stylesheet("P.Note#X{a:1} .Promo{b:2} #A{c:3} span.x.y{d:4} p, q.z {e:5}");
  auto names = [&](std::string_view tag, std::optional<std::string_view> id, std::vector<std::string> classes) {
    std::string out;
    for (const auto& d : matched_declarations(sheet, tag, id, classes)) out += d.name;
    return out;
  };
  // Declarations come in rule order. "p#x.note" matches the first rule ("a") and the list "p, q.z"
  // ("e").
  EXPECT_EQ(names("p", "x", {"note"}), "ae");
  EXPECT_EQ(names("p", std::nullopt, {"note"}), "e");
  EXPECT_EQ(names("div", std::nullopt, {"promo"}), "b");
  EXPECT_EQ(names("div", "a", {}), "c");
  // Every class of the selector must be present. "X" matches "x" because class names fold case.
  EXPECT_EQ(names("span", std::nullopt, {"y", "X"}), "d");
  EXPECT_EQ(names("span", std::nullopt, {"x"}), "");
  EXPECT_EQ(names("q", std::nullopt, {"Z"}), "e");
}

TEST(Values, Lengths) {
  struct Case {
    const char* text;
    std::optional<double> px;
  };
  const Case cases[] = {
      {"-1000px", -1000}, {"12pt", 16}, {"2em", 32}, {"1.5REM", 24}, {"5.", 5}, {" .5 ", 0.5}, {"+3", 3},
      {"10%", std::nullopt}, {"10 px", std::nullopt}, {"1e3px", std::nullopt}, {"px", std::nullopt},
      {"-", std::nullopt}, {".", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_length_px(c.text), c.px) << c.text;
  // parse_number stops before the exponent, so "e3" is left as the unit.
  auto n = parse_number("1e3");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, 1);
  EXPECT_EQ(n->unit, "e3");
}

TEST(Values, Colours) {
  struct Case {
    const char* text;
    std::optional<Colour> colour;
  };
  const Colour white{255, 255, 255}, red{255, 0, 0}, black{0, 0, 0};
  // A zero alpha gives no colour, any other alpha is ignored. Percentages scale to 255, so 50%
  // rounds to 128. Channels clamp, so 300 gives 255 and -5 gives 0, and 7.5 rounds to 8.
  const Case cases[] = {
      {"#FFF", white}, {"#f008", red}, {"#f000", std::nullopt}, {"#ff000000", std::nullopt},
      {"#ff000001", red}, {"#ggg", std::nullopt}, {"#12345", std::nullopt}, {"#102030", Colour{16, 32, 48}},
      {"rgb(100%, 0%, 50%)", Colour{255, 0, 128}}, {"rgb(300,-5,7.5)", Colour{255, 0, 8}},
      {"rgba(0,0,0,0)", std::nullopt}, {"rgb(0 0 0 / 0%)", std::nullopt}, {"rgb(0 0 0 / 50%)", black},
      {"rgb(0,0,0,abc)", black}, {"rgb(1,2)", std::nullopt}, {"rgba(1 2 3)", Colour{1, 2, 3}},
      {"rgb(1,2,3,4,5)", std::nullopt}, {"rgb(1px,2,3)", std::nullopt}, {"rgb()", std::nullopt},
      {" RED ", red}, {"transparent", std::nullopt}, {"currentcolor", std::nullopt},
      {"RebeccaPurple", Colour{0x66, 0x33, 0x99}}, {"aliceblue", Colour{0xf0, 0xf8, 0xff}},
      {"yellowgreen", Colour{0x9a, 0xcd, 0x32}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_colour(c.text), c.colour) << c.text;
}

TEST(Values, BackgroundShorthand) {
  struct Case {
    const char* text;
    std::optional<Colour> colour;
  };
  const Case cases[] = {
      {"url(a.png) no-repeat #ffffff", Colour{255, 255, 255}},
      {"linear-gradient(red, blue)", std::nullopt},
      {"none", std::nullopt},
      {"#xyz RGB(1,2,3)", Colour{1, 2, 3}},
      {"url(red) Black", Colour{0, 0, 0}},
  };
  // The first token that reads as a colour wins. "#xyz" is skipped, and the text inside url() is
  // never read as a colour.
  for (const auto& c : cases) EXPECT_EQ(first_colour_token(c.text), c.colour) << c.text;

  // background-color wins when it reads, else the shorthand.
  EXPECT_EQ(background_colour_of("blue", "red"), (Colour{0, 0, 255}));
  EXPECT_EQ(background_colour_of("nope", "red"), (Colour{255, 0, 0}));
  EXPECT_EQ(background_colour_of("nope", std::nullopt), std::nullopt);
}

// The index must give, for every property, what a lookup in the reference
// declaration list gives.
TEST(StyleIndexTest, AgreesWithTheLinearScan) {
  const char* tags[] = {"p", "div", "span"};
  const char* ids[] = {"a", "B"};
  const char* classes[] = {"x", "Y", "z"};
  const char* props[] = {"color", "display", "font-size", "visibility", "margin"};
  // A fixed seed makes every run build the same sheets.
  std::mt19937 rng(7);
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
  for (int round = 0; round < 200; ++round) {
    std::string css;
    for (int r = 0, n = rng() % 8; r < n; ++r) {
      for (int s = 0, m = 1 + rng() % 2; s < m; ++s) {
        if (s) css += ",";
        if (rng() % 2) css += pick(tags);
        if (rng() % 3 == 0) css += std::string("#") + pick(ids);
        for (int k = 0, c = rng() % 3; k < c; ++k) css += std::string(".") + pick(classes);
        // A selector that got no tag, id or class gets "*" so that it is never empty.
        if (css.back() == ',' || css.empty()) css += "*";
      }
      css += "{";
      // Values v0 to v8 on five properties make repeated and overridden declarations common.
      for (int d = 0, n2 = rng() % 3; d < n2; ++d) css += std::string(pick(props)) + ":v" + std::to_string(rng() % 9) + ";";
      css += "}";
    }
    StyleSheet sheet = parse_stylesheet(css);
    StyleIndex index(sheet);
    for (int e = 0; e < 10; ++e) {
      std::string tag = pick(tags);
      std::optional<std::string_view> id;
      if (rng() % 2) id = pick(ids);
      std::vector<std::string> cls;
      for (int k = 0, c = rng() % 3; k < c; ++k) cls.push_back(pick(classes));
      std::string class_attr;
      // Padding each class with a space and a tab makes match split the raw attribute on
      // whitespace, while the reference gets the classes already split.
      for (const auto& c : cls) class_attr += " " + c + "\t";
      auto want = matched_declarations(sheet, tag, id, cls);
      PropValues got;
      index.match(tag, id, class_attr, got);
      for (const char* p : props) {
        auto prop = prop_of(p);
        // Names that prop_of does not know are not compared.
        if (!prop) continue;
        EXPECT_EQ(get(got, *prop), find_declaration(want, p)) << css << " on " << tag;
      }
    }
  }
}

TEST(StyleIndexTest, StopsTakingRulesWhenItsTestBudgetIsSpent) {
  StyleSheet sheet = parse_stylesheet(".a{display:none} .a.b{color:red} p{font-size:1px}");
  // Budget of 3. The first match spends it testing three selector groups.
  StyleIndex index(sheet, 3);
  PropValues first, second;
  index.match("p", std::nullopt, "a b", first);  // three groups to test
  EXPECT_EQ(get(first, Prop::Display), "none");
  EXPECT_EQ(get(first, Prop::FontSize), "1px");
  // With the budget spent, this call takes no rules, even though ".a" would match.
  index.match("p", std::nullopt, "a", second);
  EXPECT_TRUE(second.empty());
}

}  // namespace
}  // namespace render::css
