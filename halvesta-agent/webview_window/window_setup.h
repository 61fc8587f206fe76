#pragma once
// The agent's half of the app window: what the desktop module builds it from.
#include <filesystem>

#include "app_model/app_commands.h"
#include "core/error.h"
#include "webview_window/app_window.h"

namespace halvesta_agent::webview_window {

// Makes the web view's profile folder (<data>/webview) and fills in the
// assets, the script, the icon and the page's messages, which go to `proxy`.
// Error: "webview: " and the cause.
core::Result<WindowSetup> window_setup(const app_model::EventProxy& proxy, const std::filesystem::path& data_dir,
                                       app_model::Theme theme);

}  // namespace halvesta_agent::webview_window
