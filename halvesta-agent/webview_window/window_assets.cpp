/*
 * Answers the app scheme's requests from the compiled-in files. A request's address is reduced to
 * an asset name, checked against the served list and looked up among the embedded files. Each step
 * that fails leaves the default 404 answer with its security headers. The init script puts a fixed
 * window.ipc shim in front of the embedded bridge.
 */
#include "webview_window/window_assets.h"

#include <algorithm>

#include "webview_window/embedded_files.h"

namespace halvesta_agent::assets {

// A linear scan in which the first entry of exactly that name wins.
std::optional<std::string_view> embedded_file(std::string_view name) {
  for (std::size_t i = 0; i < EMBEDDED_FILE_COUNT; ++i)
    if (EMBEDDED_FILES[i].name == name) return EMBEDDED_FILES[i].bytes;
  return std::nullopt;
}

}  // namespace halvesta_agent::assets

namespace halvesta_agent::webview_window {

// With no dot the extension is empty and falls through to plain text.
std::string_view content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  return "text/plain; charset=utf-8";
}

std::optional<std::string> asset_name(std::string_view uri) {
  // is_app_url rejects the bare origin, so it is admitted here separately and then maps to
  // app.html.
  if (!is_app_url(uri) && uri != APP_ORIGIN) return std::nullopt;
  std::string_view path = uri.substr(APP_ORIGIN.size());
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::string("app.html");
  return std::string(path);
}

AssetAnswer serve_app_asset(std::string_view method, std::string_view uri) {
  AssetAnswer answer;
  answer.headers = {{"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)},
                    {"Cache-Control", "no-store"}};
  if (method != "GET") return answer;
  const auto name = asset_name(uri);
  if (!name) return answer;
  // The served list is checked before the embedded files, so an embedded file left off the list,
  // such as bridge.js, still gets 404.
  const auto* served = std::find(std::begin(SERVED_ASSETS), std::end(SERVED_ASSETS), *name);
  if (served == std::end(SERVED_ASSETS)) return answer;
  const auto bytes = assets::embedded_file(*name);
  if (!bytes) return answer;
  answer.status = 200;
  answer.headers.emplace_back("Content-Type", std::string(content_type_for(*name)));
  answer.body = *bytes;
  return answer;
}

// The shim's property is non-writable, non-configurable and frozen, so page code cannot replace
// window.ipc. Without WebKit's handler, posts are silently dropped. If bridge.js is not embedded,
// only the shim is returned.
std::string init_script() {
  // WebKit has no window.ipc; the page posts through its message handler "ipc".
  std::string script =
      "(function(){\"use strict\";var h=window.webkit&&window.webkit.messageHandlers&&"
      "window.webkit.messageHandlers.ipc;Object.defineProperty(window,\"ipc\",{value:Object.freeze({"
      "postMessage:function(t){if(h)h.postMessage(String(t));}}),writable:false,configurable:false});})();\n";
  script += assets::embedded_file("bridge.js").value_or("");
  return script;
}

}  // namespace halvesta_agent::webview_window
