#pragma once
// The app window: a GTK window whose whole area is a WebKitGTK web view that
// shows the app page from memory under the app's own origin. It is created
// hidden, lives until Quit, and is hidden (never destroyed) when the user
// closes or minimises it. The page and the agent meet only through the
// script the agent runs in the page and the messages the page posts.
//
// Everything here runs on the UI thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_model/app_commands.h"
#include "core/error.h"

namespace halvesta_agent::webview_window {

inline constexpr int WINDOW_WIDTH = 880;
inline constexpr int WINDOW_HEIGHT = 640;
inline constexpr int WINDOW_MIN_WIDTH = 760;
inline constexpr int WINDOW_MIN_HEIGHT = 560;

class AppWindow {
 public:
  virtual ~AppWindow() = default;
  // Visible, restored when minimised, brought to the front, focus in the page.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  virtual bool minimised() const = 0;
  // Runs a script in the page; `done` gets the outcome on the UI thread.
  using ScriptDone = std::function<void(core::Result<void>)>;
  virtual void run_script(const std::string& script, ScriptDone done) = 0;
  virtual void set_theme(app_model::Theme theme) = 0;
  // Saves a picture of the page as PNG; `done` gets the outcome on the UI thread.
  virtual void snapshot_png(const std::filesystem::path& file, ScriptDone done) = 0;
};

// Builds the window and its web view (profile under <data>/webview) and
// starts loading the page. Errors: "window: " or "webview: " and the cause.
core::Result<std::unique_ptr<AppWindow>> open_app_window(const app_model::EventProxy& proxy,
                                                         const std::filesystem::path& data_dir,
                                                         app_model::Theme theme);

// Whether the window's theme is dark: dark, or system while the desktop prefers dark.
bool theme_is_dark(app_model::Theme theme);

}  // namespace halvesta_agent::webview_window
