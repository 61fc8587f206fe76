/*
 * Builds the WindowSetup the desktop module turns into a window. It creates the web view's profile
 * folder with mode 0700 and wires the setup's callbacks to the asset and origin rules of
 * window_assets. The page's messages go to parse_app_message through a copy of the proxy taken by
 * the lambda.
 */
#include "webview_window/window_setup.h"

#include "app_model/app_message.h"
#include "main/file_steps.h"
#include "platform/desktop/color_scheme.h"
#include "tray/tray_icons.h"
#include "webview_window/window_assets.h"

namespace halvesta_agent::webview_window {

bool theme_is_dark(app_model::Theme theme) {
  switch (theme) {
    case app_model::Theme::Dark: return true;
    case app_model::Theme::Light: return false;
    case app_model::Theme::System: return platform::desktop_prefers_dark();
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

core::Result<WindowSetup> window_setup(const app_model::EventProxy& proxy, const std::filesystem::path& data_dir,
                                       app_model::Theme theme) {
  WindowSetup setup;
  setup.profile = data_dir / "webview";
  // A failure to create the folder returns Io with the cause after "webview: ".
  if (auto made = make_dirs(setup.profile, 0700); !made)
    return core::Error(core::ErrorKind::Io, "webview: " + made.error().message());
  setup.init_script = init_script();
  setup.icon_rgba = tray::window_icon_rgba();
  setup.icon_size = tray::WINDOW_ICON_SIZE;
  setup.theme = theme;
  setup.serve_asset = [](std::string_view method, std::string_view uri) { return serve_app_asset(method, uri); };
  setup.is_app_url = [](std::string_view uri) { return is_app_url(uri); };
  setup.on_message = [proxy](std::string_view uri, std::string_view text) {
    app_model::parse_app_message(proxy, uri, text);
  };
  setup.theme_is_dark = &theme_is_dark;
  return setup;
}

}  // namespace halvesta_agent::webview_window
