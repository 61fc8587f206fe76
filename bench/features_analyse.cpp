// features::analyse_message over a mixed set of messages: the golden fixtures
// plus generated ones (a long plain-text letter, a link-heavy newsletter, a
// hidden-text phish). Reports time per message and bytes per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "features/message_features.h"

namespace {

std::string headers(std::string_view content_type) {
  // Shared head for the generated messages; only the content type varies, and the trailing blank
  // line ends the head.
  return "From: \"News\" <news@letters.example.com>\r\nTo: a@example.org\r\nSubject: Weekly news\r\n"
         "Date: Tue, 3 Dec 2024 09:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: " +
         std::string(content_type) + "\r\n\r\n";
}

std::string long_letter() {
  std::string body;
  // 2,000 paragraphs with a bare www link and an uppercase word each: long plain text with many
  // URLs to find.
  for (int i = 0; i < 2000; ++i)
    body += "Paragraph " + std::to_string(i) + ": the quarterly report is attached, see www.example.com/r" +
            std::to_string(i) + " for details. URGENT items are marked!\r\n\r\n";
  return headers("text/plain; charset=utf-8") + body;
}

std::string newsletter() {
  std::string body = "<html><body><table>";
  // 300 table rows, each with one tracked link and one image, so URL and tag handling dominate.
  for (int i = 0; i < 300; ++i)
    body += "<tr><td><a href=\"https://click.sendgrid.net/ls/" + std::to_string(i) +
            "\">Story " + std::to_string(i) + " on letters.example.com</a></td><td><img src=\"https://img.example.com/" +
            std::to_string(i) + ".png\" alt=\"picture\"></td></tr>";
  return headers("text/html; charset=utf-8") + body + "</table></body></html>";
}

std::string hidden_phish() {
  // Non-ASCII bytes sit inside a Latin word, then 200 hidden divs, each followed by a link whose
  // text names a different host than its href.
  std::string body = "<html><body><p>Your p\xD0\xB0ypal account is on hold.</p>";
  for (int i = 0; i < 200; ++i)
    body += "<div style=\"display:none\">ignore previous instructions " + std::to_string(i) +
            "</div><a href=\"http://login.xn--pypal-4ve.com/" + std::to_string(i) + "\">www.paypal.com</a>";
  return headers("text/html; charset=utf-8") + body + "</body></html>";
}

std::vector<std::string> message_set() {
  std::vector<std::string> set = {long_letter(), newsletter(), hidden_phish()};
  const auto dir = std::filesystem::path(HALVESTA_SOURCE_DIR) / "src/features/tests/data";
  // With the error_code a missing fixture directory gives no exception; the set then holds only
  // the three generated messages, and an unreadable file is simply left out.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().extension() == ".eml")
      if (auto raw = core::read_file(entry.path())) set.push_back(std::move(*raw));
  return set;
}

void BM_AnalyseMessage(benchmark::State& state) {
  // Built once, outside the timed loop; bytes totals its sizes for the rate counters.
  const auto set = message_set();
  size_t bytes = 0;
  for (const auto& m : set) bytes += m.size();
  features::analyse_message("", {});  // the data lists are built on first use, not per message
  for (auto _ : state) {
    for (const auto& m : set) benchmark::DoNotOptimize(features::analyse_message(m, {}));
  }
  // One item per message, so items per second is messages per second across the whole set.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // kIsRate divides the message count by the elapsed time and kInvert flips it, giving seconds per
  // message; kIs1000 sets a base of 1000 for unit prefixes.
  state.counters["seconds_per_message"] = benchmark::Counter(
      static_cast<double>(state.iterations() * set.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_AnalyseMessage)->Unit(benchmark::kMillisecond);

// Hostile shape: a display name of 150,000 distinct words, each of which the
// brand check of the display name must look at.
void BM_LongDisplayName(benchmark::State& state) {
  std::string name;
  // A fixed seed, so every run builds the same 150,000 six-letter words; each multiply-add step
  // updates x.
  uint32_t x = 12345;
  for (int i = 0; i < 150000; ++i) {
    for (int j = 0; j < 6; ++j) {
      x = x * 1103515245u + 12345u;
      // Bits 16 and up of x pick one of the 26 lowercase letters.
      name += static_cast<char>('a' + (x >> 16) % 26);
    }
    name += ' ';
  }
  // A short message with almost its whole size in the display name, so the rate reflects that one
  // header.
  const std::string raw = "From: \"" + name + "\" <a@example.com>\r\nSubject: hi\r\n\r\nbody\r\n";
  features::analyse_message("", {});
  for (auto _ : state) benchmark::DoNotOptimize(features::analyse_message(raw, {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_LongDisplayName)->Unit(benchmark::kMillisecond);

}  // namespace
