// Feature data: the one-time cost of building FeatureData from the embedded lists,
// and the per-host costs that every URL pays: lookalike matching against the
// whole brand list, the registrable-domain walk and host conversion; plus text
// normalisation of a mixed paragraph.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "features/data.h"
#include "features/domain.h"
#include "features/lookalike.h"
#include "features/normalize.h"
#include "features/url_host.h"

namespace {

const std::vector<std::string>& labels() {
  // Brands, near misses, and ordinary labels that match nothing (the common case).
  static const std::vector<std::string> l = {
      "paypal", "paypa1", "rnicrosoft", "p\xD0\xB0ypal", "amazonawsss", "letters", "example",
      "newsletter-mailer", "university", "bankofamerica-secure", "x", "a1b2c3d4e5f6g7h8",
  };
  return l;
}

void BM_BuildFeatureData(benchmark::State& state) {
  for (auto _ : state) {
    auto data = features::data::load();
    benchmark::DoNotOptimize(data.brands.data());
  }
}
BENCHMARK(BM_BuildFeatureData)->Unit(benchmark::kMillisecond);

void BM_BrandLookalike(benchmark::State& state) {
  const auto& data = features::data::get();
  size_t i = 0;
  for (auto _ : state) {
    auto m = features::lookalike::brand_lookalike(labels()[i++ % labels().size()], data);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BrandLookalike)->Unit(benchmark::kMicrosecond);

// Hostile worst case: labels of 63 characters that NFKC expands eighteenfold
// (U+FDFA), so both skeletons run to over a thousand characters.
void BM_SenderLookalikeExpandedLabels(benchmark::State& state) {
  const auto& data = features::data::get();
  std::string label, sender;
  for (int i = 0; i < 62; ++i) label += "\xEF\xB7\xBA";
  sender = label + "b";
  label += "a";
  for (auto _ : state) {
    auto m = features::lookalike::sender_lookalike(label, sender, data);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_SenderLookalikeExpandedLabels)->Unit(benchmark::kMicrosecond);

void BM_RegistrableDomain(benchmark::State& state) {
  const auto& data = features::data::get();
  const std::vector<std::string> hosts = {"click.mail.example.co.uk", "www.example.com", "a.b.c.d.e.f.g.h.example.org",
                                          "192.168.0.1", "login.xn--pypal-4ve.com"};
  size_t i = 0;
  for (auto _ : state) {
    auto d = features::data::registrable_domain(data, hosts[i++ % hosts.size()]);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RegistrableDomain);

void BM_HostToAscii(benchmark::State& state) {
  const std::vector<std::string> hosts = {"Mail.Example.COM", "b\xC3\xBC" "cher.example.de",
                                          "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"};
  size_t i = 0;
  for (auto _ : state) {
    auto a = features::url::host_to_ascii(hosts[i++ % hosts.size()]);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_HostToAscii);

// Hostile worst case: one label of 2,040 distinct Han characters, just under the
// host length that is still converted.
void BM_HostToAsciiLongLabel(benchmark::State& state) {
  std::string host;
  for (char32_t c = 0x4E00; c < 0x4E00 + 2040; ++c) core::text::append_utf8(host, c);
  host += ".com";
  for (auto _ : state) {
    auto a = features::url::host_to_ascii(host);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_HostToAsciiLongLabel)->Unit(benchmark::kMicrosecond);

void BM_NormalizeText(benchmark::State& state) {
  features::data::get();
  std::string text;
  for (int i = 0; i < 100; ++i)
    text += "Dear customer, your p\xD0\xB0ypal account needs \xEF\xA3\xB0verification\xEF\xA3\xB1 today.\n\n";
  for (auto _ : state) {
    auto n = features::normalize::normalize_text(text, features::NormalizeMode::Marked, "example");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeText)->Unit(benchmark::kMicrosecond);

}  // namespace
