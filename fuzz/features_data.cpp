// Host, label and text operations of the feature data on arbitrary bytes: none may
// crash, hang or read out of bounds, and a few invariants must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/data.h"
#include "features/domain.h"
#include "features/lookalike.h"
#include "features/normalize.h"
#include "features/url_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const auto& data = features::data::get();

  const auto [ascii, lower] = features::url::host_to_ascii(input);
  (void)features::url::host_is_ip(input);
  const auto domain = features::data::registrable_domain(data, ascii);
  // The registrable domain comes from the ASCII host, so it may not be longer than that host; a
  // longer result aborts the run.
  if (domain && domain->size() > ascii.size()) std::abort();
  (void)features::registrable_label_of(ascii, data);
  (void)features::url::decode_punycode(input);
  (void)features::url::decode_punycode("xn--" + std::string(input.substr(0, 600)));

  // substr clamps, so an input shorter than 80 bytes is passed whole as the label.
  const std::string_view label = input.substr(0, 80);
  (void)features::lookalike::brand_lookalike(label, data);
  (void)features::lookalike::sender_lookalike(label, "example", data);

  for (auto mode : {features::NormalizeMode::Plain, features::NormalizeMode::Marked}) {
    const auto n = features::normalize::normalize_text(input, mode, "paypal");
    // Starting at 0 lets the first word begin anywhere. After that, each word must start at or
    // after the previous word's end, so spans keep their order and never overlap.
    uint64_t last_end = 0;
    for (const auto& w : n.words) {
      // A word whose end comes before its start is rejected too; equal start and end (an empty
      // span) passes.
      if (w.start < last_end || w.end < w.start) std::abort();
      last_end = w.end;
    }
  }
  return 0;
}
