#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "render/document.h"
#include "render/rendered.h"
#include "render/walk.h"

namespace render {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Every marker that enters the tree is counted once, wherever the tree
// builder puts it; the tree holds none afterwards.
TEST(ParseHtml, CountsMarkersWhereverTheyEnterTheTree) {
  struct Case {
    const char* name;
    const char* html;
    uint64_t count;
  };
  const Case cases[] = {
      {"text and href", "<a href='\uF8F1'>\uF8F0x\uF8F0</a>", 3},
      {"second body adds only new attributes", "<body id=x>t<body class='\uF8F1' id='\uF8F1'>", 1},
      {"second html adds only new attributes", "<html lang=x><p>t<html dir='\uF8F0' lang='\uF8F0'>", 1},
      {"comments before, in and after html", "<!--\uF8F0--><html><head><!--\uF8F0--></head></html><!--\uF8F1-->", 3},
      {"foster-parented text", "<table>\uF8F0<tr><td>y</td></tr></table>", 1},
      {"foster-parented text merged", "x\uF8F0<table>y\uF8F1<tr><td>z</td></tr>w\uF8F0</table>", 3},
      {"template content", "<template>\uF8F0</template>", 1},
      {"adoption agency clone", "<b title='\uF8F0'><p>x</b>y", 2},
      {"adoption agency moves a block", "<b><p title='\uF8F0'>x\uF8F0<i>z\uF8F1</b>y", 3},
      {"adoption agency for a nested link", "<a href=1><div title='\uF8F0'>b\uF8F0<a href=2>c</a></div>", 2},
      {"body dropped for a frameset", "<p title='\uF8F0'><frameset>", 1},
      {"repeated attribute is not an attribute", "<a href=x href='\uF8F0'>", 0},
      {"element names are not scrubbed", "<x\uF8F0>t</x\uF8F0>", 0},
      {"character references", "<p title='&#xF8F0;'>&#63729;&#x0f8f1&#xF8F2;&#63727;</p>", 3},
  };
  for (const auto& c : cases) {
    ParsedHtml parsed = parse_html(c.html);
    EXPECT_EQ(parsed.marker_count, c.count) << c.name;
  }
  Rendered r = render_html("<p title='\uF8F0'>\uF8F1a</p>");
  EXPECT_EQ(r.visible_text.find(LINK_OPEN_UTF8), std::string::npos);
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(r.invisible_count, 2u);
}

TEST(ParseHtml, LeadingByteOrderMarkIsDroppedUncounted) {
  Rendered r = render_html("\xEF\xBB\xBFhi");
  EXPECT_EQ(r.visible_text, "\n\n\n\nhi\n\n\n\n");
  EXPECT_EQ(r.invisible_count, 0u);
  // Later ones are text, and invisible.
  EXPECT_EQ(render_html("hi\xEF\xBB\xBF").invisible_count, 1u);
}

TEST(ParseHtml, InvalidUtf8ReadsAsReplacement) {
  Rendered r = render_html("a\xFF" "b");
  EXPECT_EQ(r.visible_text, "\n\n\n\na\uFFFD" "b\n\n\n\n");
}

// Past the open-element cap, elements still exist (their links count) and
// every ancestor above the cap still encloses what follows.
TEST(DepthCap, DeepNestingKeepsAncestorsAndLinks) {
  const size_t deep = 100000;
  std::string html = "<div style='display:none'>" + repeat("<div>", deep) + "<a href=deep>d</a>" +
                     repeat("</div>", deep) + "after</div>shown";
  Rendered r = render_html(html);
  ASSERT_EQ(r.links.size(), 1u);
  EXPECT_EQ(r.links[0].url, "deep");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_NE(r.segments[0].find("after"), std::string::npos);
  EXPECT_EQ(r.visible_text, "\n\n\n\nshown\n\n\n\n");
}

TEST(DepthCap, EndTagsPastTheCapDoNotCloseRealAncestors) {
  const size_t deep = 2 * MAX_OPEN_ELEMENTS;
  std::string html = "<span style='display:none'>" + repeat("<div>", deep) + repeat("</div>", deep) +
                     "still hidden</span>visible";
  Rendered r = render_html(html);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_NE(r.segments[0].find("still hidden"), std::string::npos);
  EXPECT_EQ(r.visible_text.find("hidden"), std::string::npos);
  EXPECT_NE(r.visible_text.find("visible"), std::string::npos);
}

// Deeply nested tables stop nesting at the cap, and text in a formatting
// element below them stays cheap (the tree builder looks entries up in the
// whole stack).
TEST(DepthCap, DeepTablesStopNesting) {
  Rendered r = render_html(repeat("<table><tr><td>", 25000) + "<b>" + repeat("x<br>", 100000) + "bottom");
  EXPECT_NE(r.visible_text.find("bottom"), std::string::npos);
}

// The walk follows the tree without recursion; build a deep tree directly.
TEST(DepthCap, HundredThousandNestedElementsAreWalked) {
  ParsedHtml parsed = parse_html("<div id=top></div>");
  dom::Node* top = parsed.document.root()->first_child->last_child->first_child;  // html > body > div
  ASSERT_EQ(dom::local_name(top), "div");
  lxb_dom_document_t* doc = top->owner_document;
  dom::Node* at = top;
  for (int i = 0; i < 100000; ++i) {
    dom::Node* child = lxb_dom_interface_node(lxb_dom_document_create_element(doc, reinterpret_cast<const lxb_char_t*>("div"), 3, nullptr));
    lxb_dom_node_insert_child(at, child);
    at = child;
  }
  // Every div adds a blank line on the way in and on the way out.
  EXPECT_GE(render_parsed(parsed).visible_text.size(), 400000u);
}

// The cap counts from the innermost table cell, so nesting below a table
// stays linear too (the standard walks would cost tens of seconds here).
TEST(DepthCap, AppliesBelowTables) {
  Rendered r = render_html(repeat("<table><tr><td>", 100) + "<div style='display:none'>" + repeat("<div>", 100000) +
                           "deep" + repeat("</div>", 100000) + "hidden</div>shown");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_NE(r.segments[0].find("deep"), std::string::npos);
  EXPECT_NE(r.segments[0].find("hidden"), std::string::npos);
  EXPECT_NE(r.visible_text.find("shown"), std::string::npos);
}

TEST(DepthCap, FormattingElementsAreNotRecreatedWithoutBound) {
  std::string html;
  for (int i = 0; i < 2000; ++i) html += "<p><b id=" + std::to_string(i) + "></p>x";
  Rendered r = render_html(html);
  EXPECT_EQ(std::count(r.visible_text.begin(), r.visible_text.end(), 'x'), 2000);
}

// The tree builder's bounds (open-element depth, active formatting elements)
// must not change what is hidden: text inherits the hiding of every element
// that would have enclosed it without the bounds.
// Formatting elements that the standard keeps apart (no two alike).
std::string distinct(std::string_view tag, std::string_view attr, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "<" + std::string(tag) + " " + std::string(attr) + "=\"" + std::to_string(i) + "\">";
  return out;
}

std::string styled_bs(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "<b style=\"x-" + std::to_string(i) + ":1\">";
  return out;
}

std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) out.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.insert(word);
  return out;
}

struct Split {
  std::set<std::string> visible, hidden;
};

Split split(const Rendered& r) {
  Split s{words(r.visible_text), {}};
  for (const auto& seg : r.segments) s.hidden.merge(words(seg));
  return s;
}

Rendered render_unbounded(std::string_view html) {
  return render_parsed(parse_html(html, ParseLimits::unbounded()));
}

using Words = std::set<std::string>;

TEST(HiddenPastBounds, HiddenTextStaysHiddenPastTheBounds) {
  const size_t cap = MAX_OPEN_ELEMENTS;
  const std::string white_font_p = "<p><font color=\"#ffffff\">";
  struct Case {
    std::string name;
    std::string html;
    Words visible, hidden;
  };
  std::vector<Case> cases;
  for (size_t depth : {cap - 6, cap + 44, size_t{600}, size_t{10000}}) {
    std::string n = std::to_string(depth);
    cases.push_back({n + " divs, hidden span", repeat("<div>", depth) + "<span style=\"display:none\">secret</span>after",
                     {"after"}, {"secret"}});
    cases.push_back({n + " divs, white span with a black child",
                     repeat("<div>", depth) + "<span style=\"color:#fff\">pale <i style=\"color:#000\">dark</i> pale2</span> after",
                     {"dark", "after"}, {"pale", "pale2"}});
    // Start tags that close a black element inside a white one.
    const std::string white = "<div style=\"color:#fff\">";
    cases.push_back({n + " divs, a div after an open p", repeat("<div>", depth) + white +
                                                            "<p style=\"color:#000\">dark <div>pale</div>",
                     {"dark"}, {"pale"}});
    cases.push_back({n + " divs, list items", repeat("<div>", depth) + "<ul style=\"color:#fff\"><li style=\"color:#000\">dark " +
                                                 "<span>dark2 </span><li>pale",
                     {"dark", "dark2"}, {"pale"}});
    cases.push_back({n + " divs, definitions", repeat("<div>", depth) + "<dl style=\"color:#fff\"><dt style=\"color:#000\">dark " +
                                                  "<dd>pale",
                     {"dark"}, {"pale"}});
    cases.push_back({n + " divs, headings", repeat("<div>", depth) + white + "<h1 style=\"color:#000\">dark <h2>pale",
                     {"dark"}, {"pale"}});
    cases.push_back({n + " divs, a p inside a button stays open", repeat("<div>", depth) + white +
                                                                      "<p style=\"color:#000\"><button>dark <div>dark2",
                     {"dark", "dark2"}, {}});
    cases.push_back({n + " divs, text either side of an end tag",
                     repeat("<div>", depth) + "<span hidden>a <b>b</b> c</span> d <span hidden>e</span> f",
                     {"d", "f"}, {"a", "b", "c", "e"}});
  }
  // Searches of the open elements that the elements past the cap end.
  for (size_t depth : {cap + 44, size_t{600}}) {
    std::string n = std::to_string(depth);
    const std::string hidden_span = "<span style=\"display:none\">";
    cases.push_back({n + " spans, a button stops the search for a p",
                     "<p>" + hidden_span + repeat("<span>", depth) + "<button>b <div>secret", {}, {"b", "secret"}});
    cases.push_back({n + " spans, an object stops the search for a button",
                     "<button>" + hidden_span + repeat("<span>", depth) + "<object>o <button>secret", {}, {"o", "secret"}});
    cases.push_back({n + " spans, a list stops the search for a list item",
                     "<li>" + hidden_span + repeat("<span>", depth) + "<ul><li>secret", {}, {"secret"}});
    cases.push_back({n + " spans, end tags stop at a div", hidden_span + repeat("<span>", depth) + "<div>d " +
                                                             repeat("</span>", depth + 100) + "escaped",
                     {}, {"d", "escaped"}});
    cases.push_back({n + " divs, a table keeps its tag for the style sheet",
                     "<style>table.h{display:none}</style>" + repeat("<div>", depth) +
                         "<table class=h><tr><td>cell</td></tr></table>after",
                     {"after"}, {"cell"}});
    cases.push_back({n + " divs, formatting elements a heading closes are recreated",
                     repeat("<div>", depth) + "<p><u style=\"display:none\"><h1> secret", {}, {"secret"}});
    cases.push_back({n + " divs, a row outside a table is no element",
                     repeat("<div>", depth) + "<tr><span style=\"display:none\"></tr> secret", {}, {"secret"}});
    cases.push_back({n + " divs, a rule closes a p", repeat("<div>", depth) + "<p style=\"display:none\">x<hr>after",
                     {"after"}, {"x"}});
  }
  cases.push_back({"hidden div above the cap", "<div style=\"font-size:1px\">" + repeat("<div>", 600) + "deep" +
                                                   repeat("</div>", 600) + "late</div>shown",
                   {"shown"}, {"deep", "late"}});
  for (size_t n : {10, 17, 100, 1000}) {
    std::string c = std::to_string(n);
    cases.push_back({c + " b elements with ids after a white font", white_font_p + distinct("b", "id", n) + "</p>hidden?",
                     {}, {"hidden?"}});
  }
  for (size_t n : {17, 100}) {
    std::string c = std::to_string(n);
    cases.push_back({c + " styled b elements after a white font", white_font_p + styled_bs(n) + "</p>hidden?", {}, {"hidden?"}});
    cases.push_back({c + " styled b elements after a hidden i", "<p><i style=\"display:none\">" + styled_bs(n) + "</p>hidden",
                     {}, {"hidden"}});
    cases.push_back({c + " styled b elements, then a black span", white_font_p + styled_bs(n) +
                                                                       "</p>pale <span style=\"color:black\">dark</span>",
                     {"dark"}, {"pale"}});
    cases.push_back({c + " styled b elements in a black span in a white font",
                     "<font color=\"#ffffff\"><span style=\"color:#000\">" + styled_bs(n) + "shown</span>pale",
                     {"shown"}, {"pale"}});
    cases.push_back({c + " styled b elements in a visible font", "<p><font color=\"#ffffff\" style=\"background:black\">" +
                                                                     styled_bs(n) + "</p>shown",
                     {"shown"}, {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Split got = split(render_html(c.html));
    Split want = split(render_unbounded(c.html));
    EXPECT_EQ(want.visible, c.visible);
    EXPECT_EQ(want.hidden, c.hidden);
    EXPECT_EQ(got.visible, want.visible);
    EXPECT_EQ(got.hidden, want.hidden);
  }
}

// Within the bounds nothing changes: the rendering is that of the standard
// tree builder, to the character.
TEST(HiddenPastBounds, InputsWithinTheBoundsRenderAsWithout) {
  const size_t cap = MAX_OPEN_ELEMENTS;
  const std::string inputs[] = {
      repeat("<div>", cap - 6) + "<span style=\"display:none\">secret</span>after",
      repeat("<div title=t>", cap - 6) + "<a href=x>link</a>" + repeat("</div>", cap) + "out",
      "<p><font color=\"#ffffff\">" + distinct("b", "id", MAX_ACTIVE_FORMATTING - 1) + "</p>hidden?<p>more",
      "<p>" + styled_bs(MAX_ACTIVE_FORMATTING) + "</p>x" + repeat("<table><tr><td bgcolor=black>", 40) + "y<b>z",
      "<b><p>x</b>y" + repeat("<span style=\"color:#fff\">", 100) + "<em>w</em>" + repeat("</span>", 100) + "v",
  };
  for (const auto& html : inputs) {
    EXPECT_EQ(render_html(html), render_unbounded(html)) << html.substr(0, 80);
  }
}

// Each call owns its parser: concurrent renders give the same result.
TEST(RenderHtml, ConcurrentCallsAgree) {
  const std::string html =
      "<style>.h{display:none}</style><p class=h>x\uF8F0</p><a href=u>y<img src=i alt=a></a>" + repeat("<div>", 600);
  const Rendered want = render_html(html);
  std::vector<std::thread> threads;
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bool ok = true;
      for (int i = 0; i < 20; ++i) ok = ok && render_html(html) == want;
      same[t] = ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, std::vector<int>(8, 1));
}

// A thread keeps its parser and an emptied document for the next body;
// nothing of one body may reach the next. Each body renders after all the
// others as it renders first in a thread of its own.
TEST(RenderHtml, EachBodyRendersAsIfFirst) {
  const std::vector<std::string> bodies = {
      // Without a doctype the document is in quirks mode, where a table
      // does not close an open p (so the table is hidden with it).
      "<p style='display:none'>a<table><tr><td>b</td></tr></table>",
      "<!DOCTYPE html><p style='display:none'>a<table><tr><td>b</td></tr></table>",
      "<x-one title=t>a</x-one><x-two>b</x-two><style>x-two{display:none}</style>",
      "<p title='\uF8F0'>x</p><frameset>",
      "<template><style>p{display:none}</style></template><p>shown</p>",
      // Past the size after which the thread's parser is made anew.
      "<p>" + repeat("word ", 300'000) + "</p><x-three>z</x-three>",
      "<x-three>z</x-three><x-one>a</x-one>",
  };
  std::vector<Rendered> first;
  for (const auto& b : bodies) {
    std::thread([&] { first.push_back(render_html(b)); }).join();
  }
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      const size_t k = round == 0 ? i : bodies.size() - 1 - i;
      EXPECT_EQ(render_html(bodies[k]), first[k]) << "body " << k << ", round " << round;
    }
  }
  EXPECT_NE(first[0].visible_text, first[1].visible_text);
}

}  // namespace
}  // namespace render
