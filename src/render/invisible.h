#pragma once
// Internal to the renderer: the quick test behind strip_invisible.
#include <string_view>

namespace render {

// True when the UTF-8 text holds a character that strip_invisible removes.
bool has_invisible(std::string_view text);

}  // namespace render
