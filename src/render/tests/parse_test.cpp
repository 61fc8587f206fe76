#include <gtest/gtest.h>

#include <algorithm>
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
// element below them stays cheap (myhtml looks entries up in the whole stack).
TEST(DepthCap, DeepTablesStopNesting) {
  Rendered r = render_html(repeat("<table><tr><td>", 25000) + "<b>" + repeat("x<br>", 100000) + "bottom");
  EXPECT_NE(r.visible_text.find("bottom"), std::string::npos);
}

// The walk follows the tree without recursion; build a deep tree directly.
TEST(DepthCap, HundredThousandNestedElementsAreWalked) {
  ParsedHtml parsed = parse_html("<div id=top></div>");
  dom::Node* top = parsed.document.root()->child->last_child->child;  // html > body > div
  ASSERT_EQ(dom::local_name(top), "div");
  myhtml_tree_t* tree = top->tree;
  dom::Node* at = top;
  for (int i = 0; i < 100000; ++i) {
    dom::Node* child = myhtml_node_create(tree, MyHTML_TAG_DIV, MyHTML_NAMESPACE_HTML);
    myhtml_node_append_child(at, child);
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

}  // namespace
}  // namespace render
