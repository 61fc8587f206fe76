#pragma once
// What the app window's web view loads: the app's own origin, the answers of
// its asset handler and the script injected into every page. No GTK here, so
// the rules are tested without a window.
//
// The app origin is "halvesta://app": a custom scheme that the web view
// answers from memory. Nothing is read from disk or fetched from a network.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_model/app_message.h"

namespace halvesta_agent::webview_window {

using app_model::APP_ORIGIN;
using app_model::is_app_url;

inline constexpr std::string_view APP_SCHEME = "halvesta";
inline constexpr std::string_view START_URL = "halvesta://app/app.html";
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'none'; media-src 'none'; frame-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

// The assets the page may load, by exact, case-sensitive name.
inline constexpr std::string_view SERVED_ASSETS[] = {
    "app.html", "app.css", "fonts/SchibstedGrotesk-latin.woff2", "fonts/SchibstedGrotesk-latin-ext.woff2",
    "fonts/OFL.txt"};

struct AssetAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // points into the embedded data
};

// Content type by the text after the name's last "." ("text/plain;
// charset=utf-8" for anything unknown or no extension).
std::string_view content_type_for(std::string_view name);

// The asset name of an address of the app: the path without its query or
// fragment and without leading "/" ("app.html" when empty). None for an
// address outside the app's origin.
std::optional<std::string> asset_name(std::string_view uri);

// The answer to one request of the custom scheme. Only GET finds an asset;
// every answer, 404 included, carries the CSP and "Cache-Control: no-store";
// only a found asset has a Content-Type.
AssetAnswer serve_app_asset(std::string_view method, std::string_view uri);

// The script injected at the start of every top-level document: a
// window.ipc.postMessage over WebKit's message handler, then the bridge.
std::string init_script();

}  // namespace halvesta_agent::webview_window
