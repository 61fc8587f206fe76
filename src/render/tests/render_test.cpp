/*
 * Checks render_html and render_text end to end: which text is visible, which goes to hidden
 * segments, and which links, counts and flags come out. The visibility cases pass through squash,
 * so only the words and how they are grouped matter. The RenderText and RenderHtml tests check the
 * block separators exactly. The link, flag and invisible-character tests compare Rendered fields
 * directly. The budget test ties total link text to the 2 * input_size + 4096 budget that
 * render_parsed gives the renderer.
 */
#include <gtest/gtest.h>

#include "render/rendered.h"

namespace render {
namespace {

// The bracket strings the renderer writes around each text node inside a link; the tests search
// visible_text for them to find link text.
const std::string O(LINK_OPEN_UTF8), C(LINK_CLOSE_UTF8);

// Collapses runs of ASCII white space to one space and trims, so a case can
// name the words without the block separators.
std::string squash(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') {
      // Set only when something precedes, so leading white space is dropped; trailing white space
      // is dropped because the space is written only before a following character. Example: "\n a
      // \n\n b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::vector<std::string> squash_all(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(squash(s));
  return out;
}

struct VisibilityCase {
  const char* html;
  const char* visible;                // squashed visible text
  std::vector<std::string> segments;  // squashed segments
};

// Names a failing case by its HTML instead of printing the struct's bytes.
void PrintTo(const VisibilityCase& c, std::ostream* os) { *os << c.html; }

class Visibility : public testing::TestWithParam<VisibilityCase> {};

TEST_P(Visibility, SplitsVisibleAndHiddenText) {
  const auto& c = GetParam();
  Rendered r = render_html(c.html);
  EXPECT_EQ(squash(r.visible_text), c.visible);
  EXPECT_EQ(squash_all(r.segments), c.segments);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Visibility,
    testing::Values(
        // Colour against background: distance 32 hides, 33 does not.
        VisibilityCase{"<p style='color:#fefefe'>x</p>", "", {"x"}},
        VisibilityCase{"<p style='color:rgb(223,255,255)'>x</p>", "", {"x"}},
        VisibilityCase{"<p style='color:rgb(222,255,255)'>x</p>", "x", {}},
        VisibilityCase{"<font color='#ffffff'>x</font>", "", {"x"}},
        VisibilityCase{"<body bgcolor=black text=white>x</body>", "x", {}},
        VisibilityCase{"<table><tr><td bgcolor='#000000'>a<font color='#ffffff'>b</font></td></tr></table>", "b", {"a"}},
        VisibilityCase{"<div style='background:url(x.png) #000'>x</div>", "", {"x"}},
        // Font size.
        VisibilityCase{"<p style='font-size:2px'>x</p>", "", {"x"}},
        VisibilityCase{"<p style='font-size:1.5pt'>x</p>", "", {"x"}},
        VisibilityCase{"<p style='font-size:2.1px'>x</p>", "x", {}},
        VisibilityCase{"<div style='font-size:1px'><p style='font-size:10%'>x</p></div>", "", {"x"}},
        VisibilityCase{"<div style='font-size:1px'><p style='font-size:1em'>x</p></div>", "x", {}},
        // Hard rules.
        VisibilityCase{"<span style='display:none'>a<b>b</b></span>", "", {"ab"}},
        VisibilityCase{"<span style='DISPLAY: None !important'>a</span>", "", {"a"}},
        VisibilityCase{"<div hidden=''>a</div>", "", {"a"}},
        VisibilityCase{"<div aria-hidden='TRUE'>a</div>", "a", {}},
        VisibilityCase{"<div aria-hidden=' true '>a</div>", "", {"a"}},
        VisibilityCase{"<div style='position:absolute;left:-1000px'>a</div>", "", {"a"}},
        VisibilityCase{"<div style='position:fixed;top:-80em'>a</div>", "", {"a"}},
        VisibilityCase{"<div style='position:absolute;left:-999px'>a</div>", "a", {}},
        VisibilityCase{"<div style='position:relative;left:-5000px'>a</div>", "a", {}},
        VisibilityCase{"<div style='text-indent:-1000px'>a</div>", "", {"a"}},
        VisibilityCase{"<div style='overflow:hidden;height:0'>a</div>", "", {"a"}},
        VisibilityCase{"<div style='overflow:hidden;height:0%'>a</div>", "a", {}},
        VisibilityCase{"<div style='overflow-y:hidden;height:0'>a</div>", "a", {}},
        VisibilityCase{"<div style='opacity:0.04'>a</div>", "", {"a"}},
        VisibilityCase{"<div style='opacity:4%'>a</div>", "", {"a"}},
        VisibilityCase{"<div style='opacity:5%'>a</div>", "a", {}},
        VisibilityCase{"<div style='opacity:0.05'>a</div>", "a", {}},
        VisibilityCase{"<div style='opacity:0px'>a</div>", "a", {}},
        VisibilityCase{"<div style='visibility:hidden'>a<p style='visibility:VISIBLE'>b</p></div>", "b", {"a"}},
        // Style sheets: case-insensitive classes, last declaration wins, inline after rules.
        VisibilityCase{"<style>.hide{display:none}</style><p class='x HIDE'>a</p>", "", {"a"}},
        VisibilityCase{"<style>p{display:none} p{display:block}</style><p>a</p>", "a", {}},
        VisibilityCase{"<style>#k{display:none}</style><p id=K style='display:block'>a</p>", "a", {}},
        VisibilityCase{"<p>a</p><style>p{display:none}</style>", "", {"a"}},
        VisibilityCase{"<style>@media print{p{display:none}}</style><p>a</p>", "a", {}},
        // Nesting of hidden elements.
        VisibilityCase{"<div style='color:#fff'>a<p style='visibility:hidden'>b</p></div>", "", {"a b"}},
        VisibilityCase{"<div style='color:#fff'>a<span style='display:none'>b</span></div>", "", {"a", "b"}},
        VisibilityCase{"<div hidden>a<span style='color:#fff'>b</span></div>", "", {"ab"}},
        VisibilityCase{"<div style='color:#fff'>a<span style='color:black'>b</span></div>", "b", {"a"}},
        // Side texts and comments.
        VisibilityCase{"<div title=T>x</div>", "x", {"T"}},
        VisibilityCase{"<br title=T>", "", {}},
        VisibilityCase{"<img alt=A title=T>", "", {"A", "T"}},
        VisibilityCase{"<div style='display:none'>a<!--c--></div>", "", {"a c"}},
        VisibilityCase{"<p>a<!--c--></p>", "a", {"c"}},
        VisibilityCase{"<p><!--[if mso]><b>Outlook</b><![endif]--></p>", "", {"Outlook"}},
        // The document's title lands in the segment of head.
        VisibilityCase{"<title>Invoice</title><body></body>", "", {"Invoice"}},
        // Script and style content is never text; noscript content is markup.
        VisibilityCase{"<script>var a;</script><style>p{}</style>x", "x", {}},
        VisibilityCase{"<noscript><p style='display:none'>n</p></noscript>", "", {"n"}},
        VisibilityCase{"<template><p>t</p></template>x", "x", {}}));

// Every text body comes out between six line feeds: html, body and pre are block elements, and
// each adds two on entry and two on leaving.
TEST(RenderText, WrapsTheTextInPre) {
  const std::string six(6, '\n');
  Rendered hi = render_text("Hi");
  EXPECT_EQ(hi.visible_text, six + "Hi" + six);
  EXPECT_TRUE(hi.segments.empty());
  EXPECT_TRUE(hi.links.empty());
  EXPECT_EQ(hi.invisible_count, 0u);
  EXPECT_EQ(hi.image_count, 0u);

  // The parser drops the line feed right after <pre>, and folds CR and CRLF.
  EXPECT_EQ(render_text("\nHi").visible_text, six + "Hi" + six);
  EXPECT_EQ(render_text("a\r\nb\rc").visible_text, six + "a\nb\nc" + six);
  // Markup in a text body stays text.
  EXPECT_EQ(render_text("a<b>&c").visible_text, six + "a<b>&c" + six);
  // render_text escapes & as &amp;, so an entity in a text body reaches the output undecoded.
  EXPECT_EQ(render_text("&amp;").visible_text, six + "&amp;" + six);
}

TEST(RenderHtml, EmptyBodyGivesTheBlankLinesOfHtmlAndBody) {
  Rendered r = render_html("");
  // html and body each add two line feeds on entry and two on leaving: 4 × 2 = 8. The head is
  // hard-hidden and gets a segment, but render_parsed drops blank segments, so segments stays
  // empty.
  EXPECT_EQ(r.visible_text, std::string(8, '\n'));
  EXPECT_EQ(r, (Rendered{std::string(8, '\n'), {}, "", "", {}, 0, 0, false, false}));
}

TEST(RenderHtml, TableCellsAreSetOffBySpaces) {
  // table, tbody and tr add blank lines; each td adds a space on entry and another on leaving, so
  // two adjacent cells give " a  b " with two spaces between them.
  Rendered r = render_html("<table><tr><td>a</td><td>b</td></tr></table>");
  EXPECT_NE(r.visible_text.find(std::string(6, '\n') + " a  b " + std::string(6, '\n')), std::string::npos)
      << r.visible_text;
}

TEST(Links, AnchorsImagesFormsAndFrames) {
  struct Case {
    const char* html;
    std::vector<RenderedLink> links;
  };
  // An href is trimmed of White_Space and loses tab, CR and LF; an a without href makes no link;
  // only the first href counts. Links nest only inside svg, where the outer link's text includes
  // the inner's. Trailing U+00A0 is trimmed, U+2800 is kept.
  const Case cases[] = {
      {"<a href=' page\n.html '>Click <b>here</b></a>", {{"page.html", "Click here", LinkKind::Anchor}}},
      {"<a>x</a>", {}},
      {"<a href=''>x</a>", {{"", "x", LinkKind::Anchor}}},
      {"<a href=l><img src=i.png alt=Go></a>", {{"l", "Go", LinkKind::Anchor}, {"i.png", "", LinkKind::Image}}},
      {"<form action='/post'><iframe src=f></iframe></form><img>",
       {{"/post", "", LinkKind::Form}, {"f", "", LinkKind::Frame}}},
      {"<div style='display:none'><a href=h>hidden</a></div>", {{"h", "hidden", LinkKind::Anchor}}},
      {"<a href='x\u200By'>t</a>", {{"x\u200By", "t", LinkKind::Anchor}}},
      {"<a href=o>1<a href=i>2</a>3</a>", {{"o", "1", LinkKind::Anchor}, {"i", "2", LinkKind::Anchor}}},
      {"<a href=a href=b>t</a>", {{"a", "t", LinkKind::Anchor}}},
      {"<a href=u>\u2800x\u00A0</a>", {{"u", "\u2800x", LinkKind::Anchor}}},
      {"<svg><a href=o> 1 <a href=i>\n2 </a> </a><a href=e> \u3000</a></svg>",
       {{"o", "1 \n2", LinkKind::Anchor}, {"i", "2", LinkKind::Anchor}, {"e", "", LinkKind::Anchor}}},
  };
  for (const auto& c : cases) EXPECT_EQ(render_html(c.html).links, c.links) << c.html;
}

// Links nest in SVG; the copies of their texts stay within a budget linear in
// the body's size, spent innermost first.
TEST(Links, NestedLinkTextsAreBounded) {
  // Fifty links nested in svg would each copy the 10000 y's. The innermost closes first and takes
  // the whole text; the outer ones share what is left of the budget.
  std::string html = "<svg>";
  for (int i = 0; i < 50; ++i) html += "<a href=x>";
  html += std::string(10000, 'y');
  Rendered r = render_html(html);
  ASSERT_EQ(r.links.size(), 50u);
  EXPECT_EQ(r.links.back().text, std::string(10000, 'y'));
  size_t total = 0;
  for (const auto& l : r.links) total += l.text.size();
  // The bound is the budget render_parsed hands to the renderer.
  EXPECT_LE(total, 2 * html.size() + 4096);
}

TEST(Links, LinkTextIsBracketedPerTextNode) {
  Rendered r = render_html("<a href=p>Click <b>here</b></a>");
  // Each text node is bracketed on its own, so the b element splits the link text into two
  // bracketed pieces.
  EXPECT_NE(r.visible_text.find(O + "Click " + C + O + "here" + C), std::string::npos);

  Rendered img = render_html("<a href=l><img src=i.png alt=Go></a>");
  // The alt becomes a hidden side-text segment, not bracketed visible text, although it still
  // feeds the link's text.
  EXPECT_EQ(img.segments, std::vector<std::string>{"Go"});
  EXPECT_EQ(img.image_count, 1u);
  EXPECT_EQ(img.visible_text.find(O), std::string::npos);

  Rendered none = render_html("<a>x</a>");
  EXPECT_EQ(none.visible_text.find(O), std::string::npos);
}

TEST(Flags, ScriptsFormsAndEventHandlers) {
  struct Case {
    const char* html;
    bool script, form;
  };
  // An event handler is "on" followed by at least three ASCII letters in any case; onx is too
  // short, and on-load and onload2 contain non-letters. A form counts even inside a hidden
  // element.
  const Case cases[] = {
      {"<p onclick='x()'>a</p>", true, false}, {"<p ONABC=1>a</p>", true, false},
      {"<p onx=1 on-load=1 onload2=1>a</p>", false, false}, {"<script>x</script>", true, false},
      {"<div hidden><form></form></div>", false, true},
  };
  for (const auto& c : cases) {
    Rendered r = render_html(c.html);
    EXPECT_EQ(r.has_script, c.script) << c.html;
    EXPECT_EQ(r.has_form, c.form) << c.html;
  }
  // Script children are never walked, so their text reaches neither the visible text nor a
  // segment.
  EXPECT_EQ(squash(render_html("<script>secret</script>").visible_text), "");
}

TEST(Invisible, CountsMarkersAndInvisibleCharactersAndDecodesTags) {
  // U+E0048 and U+E0049 are tag characters decoded to H and I, each counted as invisible.
  Rendered tags = render_html("<p>\U000E0048\U000E0049</p>");
  EXPECT_EQ(tags.visible_tag_text, "HI");
  EXPECT_EQ(tags.invisible_count, 2u);

  // The hidden p sends its decoded tag to segments_tag_text; the alt's tag character and the
  // zero-width space bring the count to three.
  Rendered hidden = render_html("<p hidden>\U000E0041</p><img alt='\U000E0042\u200B'>");
  EXPECT_EQ(hidden.segments_tag_text, "AB");
  EXPECT_EQ(hidden.visible_tag_text, "");
  EXPECT_EQ(hidden.invisible_count, 3u);

  // Markers from the input are removed and counted: two in text, one in href.
  Rendered markers = render_html("<a href='u\uF8F1'>x\uF8F0y\uF8F0</a>");
  EXPECT_EQ(markers.invisible_count, 3u);
  EXPECT_EQ(markers.links[0].url, "u");
  EXPECT_NE(markers.visible_text.find(O + "xy" + C), std::string::npos);

  // Link addresses keep their invisible characters and are not counted.
  EXPECT_EQ(render_html("<a href='x\u200By'>t</a>").invisible_count, 0u);

  // An alt inside a link is counted once.
  Rendered alt = render_html("<a href=l><img alt='G\u200Bo'></a>");
  // Copying the alt into the link text strips it with a throwaway counter; the single count comes
  // from the side text added on leaving.
  EXPECT_EQ(alt.invisible_count, 1u);
  EXPECT_EQ(alt.links[0].text, "Go");
}

}  // namespace
}  // namespace render
