// URL extraction and analysis on arbitrary text: the input is split at the
// first two NUL bytes into a link target, its text, and the visible text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "features/data.h"
#include "features/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Rendered texts are valid UTF-8 by construction; give the analysis the same.
  const std::string input = core::text::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(bytes), size));
  std::string_view rest = input;
  auto take = [&rest] {
    const size_t nul = rest.find('\0');
    std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return std::string(part);
  };
  std::string url = take();
  std::string text = take();
  std::string visible(rest);
  const std::vector<render::RenderedLink> links = {{url, text, render::LinkKind::Anchor},
                                                   {text, "", render::LinkKind::Image}};
  auto out = features::url::extract_urls(links, visible, url, "mail.example.com", features::data::get());
  if (out.urls.size() > features::url::MAX_URLS) __builtin_trap();
  return 0;
}
