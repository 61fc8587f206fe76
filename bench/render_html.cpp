// render_html throughput on generated HTML mails, realistic and hostile, next
// to the bare lexbor parse of the same bytes (the floor for rendering).
//
//   Render/<set> and BareParse/<set> report bytes per second; the realistic
//   sets should render in at most 1.5 times their bare parse time.
#include <benchmark/benchmark.h>

#include <lexbor/html/interfaces/document.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "render/rendered.h"

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A marketing newsletter: a style sheet, nested layout tables, inline styles,
// tracked links and images, a hidden preheader.
std::string newsletter() {
  std::string h =
      "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Weekly offers</title><style>"
      "body{margin:0;padding:0;background:#f4f4f4} .wrapper{width:100%} .container{width:600px;background:#ffffff}"
      ".preheader{display:none;max-height:0;overflow:hidden} h1{font-size:24px;color:#333333}"
      ".btn{background-color:#e63946;color:#ffffff;padding:12px 24px} .muted{color:#888888;font-size:12px}"
      "@media screen and (max-width:600px){.container{width:100%!important}} a{color:#1d3557}"
      "</style></head><body><div class='preheader'>Last chance: 40% off everything this weekend only</div>"
      "<table class='wrapper' cellpadding='0' cellspacing='0' border='0'><tr><td align='center'>"
      "<table class='container'><tr><td style='padding:20px'><img src='https://img.shop.example/logo.png' "
      "alt='Shop logo' width='120'></td></tr>";
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    h += "<tr><td style='padding:10px 20px;font-family:Arial,sans-serif'><h1>Product " + n +
         "</h1><p style='line-height:1.5;color:#444'>A carefully chosen item for your home, now with free "
         "delivery and a two-year warranty. Order before Friday to get it next week.</p>"
         "<table><tr><td class='btn'><a href='https://click.shop.example/t/" + n +
         "?utm_source=mail&amp;utm_campaign=weekly' style='color:#ffffff;text-decoration:none'>Buy now</a>"
         "</td><td><img src='https://img.shop.example/p/" + n + ".jpg' alt='Product " + n +
         "' width='200' height='200'></td></tr></table></td></tr>";
  }
  h += "<tr><td class='muted'>You receive this mail because you subscribed. <a href='https://shop.example/unsub'>"
       "Unsubscribe</a> &middot; <a href='https://shop.example/privacy'>Privacy</a></td></tr></table>"
       "</td></tr></table><img src='https://t.shop.example/open.gif' width='1' height='1'></body></html>";
  return h;
}

// An Outlook-written reply: conditional comments, mso styles, font tags and a
// quoted thread.
std::string outlook_reply() {
  std::string h =
      "<html xmlns:o='urn:schemas-microsoft-com:office:office'><head><!--[if gte mso 9]><xml><o:OfficeDocumentSettings>"
      "<o:AllowPNG/></o:OfficeDocumentSettings></xml><![endif]--><style><!-- p.MsoNormal{margin:0cm;font-size:11.0pt;"
      "font-family:Calibri,sans-serif} span.EmailStyle17{color:windowtext} --></style></head><body lang=EN-GB link='#0563C1'>"
      "<div class=WordSection1>";
  for (int i = 0; i < 40; ++i) {
    h += "<p class=MsoNormal><span style='font-size:11.0pt'>Hi team, regarding point " + std::to_string(i) +
         " of the agenda: please review the attached figures before the meeting.<o:p></o:p></span></p>"
         "<p class=MsoNormal><o:p>&nbsp;</o:p></p><div style='border:none;border-top:solid #E1E1E1 1.0pt'>"
         "<p class=MsoNormal><b>From:</b> Someone &lt;someone@example.com&gt;<br><b>Sent:</b> Monday<br>"
         "<font color='#1F497D' face=Calibri>Thanks, <a href='mailto:someone@example.com'>someone</a></font></p></div>";
  }
  return h + "</div></body></html>";
}

// A short personal message.
std::string short_note() {
  return "<div dir='ltr'>Hi Anna,<div><br></div><div>See you at <b>10:30</b> tomorrow. The address is in "
         "<a href='https://maps.example.com/?q=main+street+5'>the map</a>.</div><div><br></div><div>Best,</div>"
         "<div>Tom</div></div>";
}

std::string deep_nesting() { return repeat("<div>", 100000) + "deep" + repeat("</div>", 100000); }

// Tables nest without limit in the standard; with an open formatting element
// below them every text looks the element up in the whole stack.
std::string deep_tables() { return repeat("<table><tr><td>", 25000) + "<b>" + repeat("x<br>", 100000); }

// 50,000 distinct two-class rules that all match each of 2,000 elements.
std::string style_rule_bomb() {
  std::string h = "<style>";
  for (int i = 0; i < 50000; ++i) {
    h += ".c" + std::to_string(i % 500) + ".c" + std::to_string((i / 500 + 1 + i % 500) % 500) + "{color:#fff}";
  }
  h += "</style>";
  std::string classes;
  for (int i = 0; i < 500; ++i) classes += "c" + std::to_string(i) + " ";
  for (int i = 0; i < 2000; ++i) h += "<p class='" + classes + "'>x</p>";
  return h;
}

// The same rules on elements that each lack a different pair of classes, so
// that no two elements match alike (the matcher's memo does not help).
std::string style_rule_bomb_distinct() {
  std::string h = "<style>";
  for (int i = 0; i < 50000; ++i) {
    h += ".c" + std::to_string(i % 500) + ".c" + std::to_string((i / 500 + 1 + i % 500) % 500) + "{color:#fff}";
  }
  h += "</style>";
  for (int i = 0; i < 2000; ++i) {
    h += "<p class='";
    for (int c = 0; c < 500; ++c) {
      if (c != i % 500 && c != (i / 500 + 7 * i) % 500) h += "c" + std::to_string(c) + " ";
    }
    h += "'>x</p>";
  }
  return h;
}

std::string formatting_bomb() {
  std::string h;
  for (int i = 0; i < 50000; ++i) h += "<p><b id=" + std::to_string(i) + "></p>x";
  return h;
}

// Random tag soup over many element kinds (tables, forms, objects, foreign
// content, formatting), mostly unclosed: the shape fuzzers find.
std::string tag_soup(uint32_t seed, size_t tokens) {
  static const char* const tags[] = {
      "div", "p", "span", "b", "i", "a href=x", "font color=red", "table", "tr", "td", "th", "tbody", "caption",
      "select", "option", "template", "object", "marquee", "applet", "svg", "math", "g", "foreignObject", "li",
      "ul", "dd", "dt", "h1", "button", "nobr", "form", "img src=i", "br", "body", "col", "image", "hr",
      "table style=display:none", "mi", "annotation-xml", "desc", "center", "em", "strong", "u", "s", "code"};
  std::mt19937 rng(seed);
  std::string h;
  for (size_t i = 0; i < tokens; ++i) {
    std::string_view t = tags[rng() % std::size(tags)];
    uint32_t k = rng() % 100;
    if (k < 55) h += "<" + std::string(t) + ">";
    else if (k < 85) h += "</" + std::string(t.substr(0, t.find(' '))) + ">";
    else if (k < 95) h += "x";
    else h += "<!--c-->";
  }
  return h;
}

const std::vector<std::string>& realistic() {
  static const std::vector<std::string> set = {newsletter(), outlook_reply(), short_note()};
  return set;
}

void bare_parse(const std::string& html) {
  lxb_html_document_t* doc = lxb_html_document_create();
  lxb_html_document_parse(doc, reinterpret_cast<const lxb_char_t*>(html.data()), html.size());
  benchmark::DoNotOptimize(doc->dom_document.element);
  lxb_html_document_destroy(doc);
}

template <class F>
void run_set(benchmark::State& state, const std::vector<std::string>& set, F f) {
  size_t bytes = 0;
  for (const auto& s : set) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : set) f(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void render_one(const std::string& s) { benchmark::DoNotOptimize(render::render_html(s)); }

void BM_Render_Realistic(benchmark::State& st) { run_set(st, realistic(), render_one); }
void BM_BareParse_Realistic(benchmark::State& st) { run_set(st, realistic(), bare_parse); }

// Both on the same messages, interleaved, so that load on the machine affects
// them alike; "ratio" is render time over bare parse time.
void BM_RenderOverParse_Realistic(benchmark::State& st) {
  using clock = std::chrono::steady_clock;
  clock::duration render_time{}, parse_time{};
  for (auto _ : st) {
    for (const auto& s : realistic()) {
      auto t0 = clock::now();
      bare_parse(s);
      auto t1 = clock::now();
      render_one(s);
      auto t2 = clock::now();
      parse_time += t1 - t0;
      render_time += t2 - t1;
    }
  }
  st.counters["ratio"] = std::chrono::duration<double>(render_time).count() /
                         std::chrono::duration<double>(parse_time).count();
}

void BM_Render_DeepNesting(benchmark::State& st) {
  static const std::vector<std::string> set = {deep_nesting()};
  run_set(st, set, render_one);
}
void BM_Render_DeepTables(benchmark::State& st) {
  static const std::vector<std::string> set = {deep_tables()};
  run_set(st, set, render_one);
}
void BM_Render_TagSoup(benchmark::State& st) {
  static const std::vector<std::string> set = {tag_soup(1, 150000), tag_soup(2, 150000)};
  run_set(st, set, render_one);
}
void BM_BareParse_TagSoup(benchmark::State& st) {
  static const std::vector<std::string> set = {tag_soup(1, 150000), tag_soup(2, 150000)};
  run_set(st, set, bare_parse);
}
void BM_BareParse_DeepNesting10k(benchmark::State& st) {
  // The uncapped parser is quadratic here; 100,000 levels take about 20 s.
  static const std::vector<std::string> set = {repeat("<div>", 10000) + "deep"};
  run_set(st, set, bare_parse);
}
void BM_Render_StyleRuleBomb(benchmark::State& st) {
  static const std::vector<std::string> set = {style_rule_bomb()};
  run_set(st, set, render_one);
}
void BM_BareParse_StyleRuleBomb(benchmark::State& st) {
  static const std::vector<std::string> set = {style_rule_bomb()};
  run_set(st, set, bare_parse);
}
void BM_Render_StyleRuleBombDistinct(benchmark::State& st) {
  static const std::vector<std::string> set = {style_rule_bomb_distinct()};
  run_set(st, set, render_one);
}
void BM_Render_FormattingBomb(benchmark::State& st) {
  static const std::vector<std::string> set = {formatting_bomb()};
  run_set(st, set, render_one);
}
// Links nested in SVG around long white space: each closing link trims it.
void BM_Render_NestedLinkWhiteSpace(benchmark::State& st) {
  static const std::vector<std::string> set = {"<svg>" + repeat("<a href=x>" + std::string(10000, ' '), 300) + "y"};
  run_set(st, set, render_one);
}

}  // namespace

BENCHMARK(BM_Render_Realistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParse_Realistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderOverParse_Realistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_DeepNesting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_DeepTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_TagSoup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParse_TagSoup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParse_DeepNesting10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_StyleRuleBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParse_StyleRuleBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_StyleRuleBombDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_FormattingBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_NestedLinkWhiteSpace)->Unit(benchmark::kMillisecond);
