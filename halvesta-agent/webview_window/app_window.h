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
#include <string_view>

#include "app_model/app_commands.h"
#include "webview_window/window_assets.h"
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
};

// What the desktop module builds the window from; the agent fills it in.
struct WindowSetup {
  std::filesystem::path profile;  // exists; the web view keeps data/ and cache/ in it
  std::string init_script;        // injected at the start of every top-level document
  std::string icon_rgba;          // the window's icon, WINDOW_ICON_SIZE px square
  int icon_size = 0;
  app_model::Theme theme = app_model::Theme::System;
  std::function<AssetAnswer(std::string_view method, std::string_view uri)> serve_asset;
  std::function<bool(std::string_view uri)> is_app_url;
  // A message the page posted, with the page's address; called on the UI thread.
  std::function<void(std::string_view uri, std::string_view text)> on_message;
  std::function<bool(app_model::Theme)> theme_is_dark;
};

// Whether the window's theme is dark: dark, or system while the desktop prefers dark.
bool theme_is_dark(app_model::Theme theme);

}  // namespace halvesta_agent::webview_window
