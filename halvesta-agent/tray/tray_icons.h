#pragma once
// The tray icon's twelve images (three states, light and dark desktop themes,
// 16 and 32 px) and the window's 64 px icon. They are drawn by the program
// itself, anti-aliased, so no image file ships with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/desktop/status_notifier.h"
#include "tray/tray_menu.h"

namespace halvesta_agent::tray {

inline constexpr int ICON_SIZES[] = {16, 32};
inline constexpr int WINDOW_ICON_SIZE = 64;

// RGBA pixels, rows top to bottom, of the image called "<state>-light" or
// "<state>-dark" at 16 or 32 px; none for any other name or size.
std::optional<std::string> icon_rgba(std::string_view name, int size);

// The window's icon: the normal state's light image at 64 px.
std::string window_icon_rgba();

// The images for a state and theme at each size, as the tray host takes them
// (ARGB in network byte order); the host draws the size that fits its panel.
// The error "no {} px tray icon" when an image is missing.
core::Result<std::vector<platform::TrayPixmap>> tray_icon_image(TrayIconState state, bool light);

// RGBA to ARGB in network byte order.
std::string rgba_to_argb(std::string_view rgba);

}  // namespace halvesta_agent::tray
