#pragma once
// The desktop module, halvesta-agent-shell.so beside the program: GTK's main
// loop, the app window (WebKitGTK) and the message dialogs. The agent loads it
// only when the shell runs, so the commands and a headless agent never load
// GTK, WebKitGTK or JavaScriptCore.
//
// The module links none of the agent's libraries and keeps none of its state:
// what it needs of the agent comes through `DesktopHost` and the window's
// setup. Both sides share only these headers' inline code and the C++
// library, so this header and the types it reaches stay free of out-of-line
// calls into the agent.
#include <string>
#include <string_view>

#include "core/error.h"
#include "webview_window/app_window.h"

namespace halvesta_agent::desktop {

inline constexpr std::string_view MODULE_FILE = "halvesta-agent-shell.so";
// The module's one exported symbol, an `OpenDesktop`.
inline constexpr const char* ENTRY_POINT = "halvesta_desktop_open";
// Raised whenever these classes change, so a stale module is refused.
inline constexpr int INTERFACE_VERSION = 1;

enum class LogLevel { Debug, Info, Warn, Error };

// The agent's side; it outlives the module's use of it.
class DesktopHost {
 public:
  // `target` is the log target ("halvesta_agent::webview_window").
  virtual void log(LogLevel level, std::string_view target, const std::string& text) = 0;

 protected:
  ~DesktopHost() = default;
};

// The module's side; everything runs on the thread that opened it.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Builds the window and its web view and starts loading the page. Errors:
  // "window: " or "webview: " and the cause.
  virtual core::Result<std::unique_ptr<webview_window::AppWindow>> open_app_window(
      webview_window::WindowSetup setup) = 0;
  // A non-modal information dialog; the loop never waits for it.
  virtual void show_dialog(const std::string& text, const std::string& caption) = 0;
  // Runs the main loop on this thread for the rest of the process.
  [[noreturn]] virtual void run() = 0;
};

// Opens the desktop on this thread's display: null, with the reason in
// `error`, when the versions differ or no display can be reached.
using OpenDesktop = Desktop* (*)(DesktopHost* host, int interface_version, std::string* error);

}  // namespace halvesta_agent::desktop
