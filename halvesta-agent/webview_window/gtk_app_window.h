#pragma once
// The desktop module's app window: a GTK window around a WebKitGTK web view.
#include <memory>

#include "tray/desktop_module.h"
#include "webview_window/app_window.h"

namespace halvesta_agent::webview_window {

core::Result<std::unique_ptr<AppWindow>> build_gtk_window(WindowSetup setup, desktop::DesktopHost& host);

}  // namespace halvesta_agent::webview_window
