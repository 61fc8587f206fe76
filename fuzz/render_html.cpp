// Rendering arbitrary bytes as an HTML body: never crashes, and every link
// marker in the output is one the renderer wrote around a text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/rendered.h"

namespace {

// Markers come in open/close pairs that do not nest.
void check_markers(std::string_view s) {
  bool open = false;
  for (size_t i = 0; (i = s.find('\xEF', i)) != std::string_view::npos; ++i) {
    std::string_view at = s.substr(i, 3);
    if (at == render::LINK_OPEN_UTF8) {
      if (open) std::abort();
      open = true;
    } else if (at == render::LINK_CLOSE_UTF8) {
      if (!open) std::abort();
      open = false;
    }
  }
  if (open) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  render::Rendered r = render::render_html(in);
  check_markers(r.visible_text);
  for (const auto& s : r.segments) check_markers(s);
  for (const auto& l : r.links) {
    if (l.text.find(render::LINK_OPEN_UTF8) != std::string::npos) std::abort();
  }
  if (size < 4096) (void)render::render_text(in);
  return 0;
}
