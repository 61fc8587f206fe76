/*
 * Checks the app window's web rules without a window. A table of requests must yield the right
 * status, body and headers from serve_app_asset. Extensions must map to content types, only
 * addresses inside the app origin may count as app URLs, and the embedded page and init script
 * must keep the markers the agent and bridge depend on.
 */
#include "webview_window/window_assets.h"

#include <gtest/gtest.h>

#include <map>

#include "webview_window/embedded_files.h"

namespace halvesta_agent::webview_window {
namespace {

// Turns the header list into a map so tests can look headers up by name. at() throws on a missing
// header, which fails the test.
std::map<std::string, std::string> headers_of(const AssetAnswer& a) { return {a.headers.begin(), a.headers.end()}; }

// Each case names the embedded file whose bytes must come back, or null for a 404.
TEST(AppAssets, RequestTable) {
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* asset;  // the embedded file answered, or null
  } cases[] = {
      {"GET", "halvesta://app/app.html", 200, "app.html"},
      {"GET", "halvesta://app/", 200, "app.html"},
      {"GET", "halvesta://app", 200, "app.html"},
      {"GET", "halvesta://app///app.css", 200, "app.css"},
      {"GET", "halvesta://app/app.html?theme=dark#top", 200, "app.html"},
      {"GET", "halvesta://app/fonts/SchibstedGrotesk-latin.woff2", 200, "fonts/SchibstedGrotesk-latin.woff2"},
      {"GET", "halvesta://app/fonts/SchibstedGrotesk-latin-ext.woff2", 200, "fonts/SchibstedGrotesk-latin-ext.woff2"},
      {"GET", "halvesta://app/fonts/OFL.txt", 200, "fonts/OFL.txt"},
      {"GET", "halvesta://app/App.html", 404, nullptr},
      {"GET", "halvesta://app/demo.js", 404, nullptr},
      {"GET", "halvesta://app/bridge.js", 404, nullptr},  // injected, never loaded
      {"GET", "halvesta://app/fonts/../app.html", 404, nullptr},
      {"GET", "halvesta://other/app.html", 404, nullptr},
      {"GET", "halvesta://application/app.html", 404, nullptr},
      {"POST", "halvesta://app/app.html", 404, nullptr},
      {"HEAD", "halvesta://app/app.html", 404, nullptr},
      {"get", "halvesta://app/app.html", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    const AssetAnswer a = serve_app_asset(c.method, c.uri);
    EXPECT_EQ(a.status, c.status);
    const auto h = headers_of(a);
    EXPECT_EQ(h.at("Content-Security-Policy"), CONTENT_SECURITY_POLICY);
    EXPECT_EQ(h.at("Cache-Control"), "no-store");
    if (c.asset) {
      EXPECT_EQ(a.body, *assets::embedded_file(c.asset));
      EXPECT_EQ(h.at("Content-Type"), content_type_for(c.asset));
    } else {
      EXPECT_TRUE(a.body.empty());
      EXPECT_EQ(h.count("Content-Type"), 0u);
    }
  }
}

// Only the text after the last dot counts, matched case-sensitively. "a.tar.css" gives CSS, while
// "a.HTML", "a." and "README" fall back to plain text.
TEST(AppAssets, ContentTypeByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.js", "text/javascript; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.svg", "image/svg+xml"},                 {"a.png", "image/png"},
      {"a.html", "text/html; charset=utf-8"},     {"a.json", "application/json"},
      {"a.woff2", "font/woff2"},                  {"a.txt", "text/plain; charset=utf-8"},
      {"README", "text/plain; charset=utf-8"},    {"a.HTML", "text/plain; charset=utf-8"},
      {"a.tar.css", "text/css; charset=utf-8"},   {"a.", "text/plain; charset=utf-8"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(AppAssets, NavigationStaysInsideTheOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"halvesta://app/app.html", true}, {"halvesta://app/", true},
      {"halvesta://app", false},         {"halvesta://apple/app.html", false},
      {"https://app/app.html", false},   {"HALVESTA://app/app.html", false},
      {"file:///etc/passwd", false},     {"https://example.com/", false},
      {"", false},                       {"halvesta:", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_app_url(url), ok) << url;
}

// The page must contain fourteen numbered bars, the four lists and every data-action named here.
// The init script must reach WebKit's "ipc" handler and contain the quoted "__halvesta" name and
// strict mode.
TEST(AppAssets, PageAndBridgeKeepTheirContract) {
  const std::string page(*assets::embedded_file("app.html"));
  // The page has no script of its own; the bridge comes with the init script.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("href=\"app.css\""), std::string::npos);
  for (int i = 0; i < 14; ++i) EXPECT_NE(page.find("data-bar=\"" + std::to_string(i) + "\""), std::string::npos) << i;
  for (const char* list : {"sites", "providers", "clients", "milestones"})
    EXPECT_NE(page.find(std::string("data-list=\"") + list + "\""), std::string::npos) << list;
  for (const char* action :
       {"nav-overview", "nav-mail", "nav-activity", "nav-model", "nav-settings", "add-extension", "add-outlook",
        "open-download", "check-updates", "pair", "cancel-pairing", "remove-client", "done", "dismiss-milestone",
        "pause", "resume", "autostart", "theme", "open-console", "help", "quit"})
    EXPECT_NE(page.find(std::string("data-action=\"") + action + "\""), std::string::npos) << action;
  EXPECT_NE(page.find("Start when I log in"), std::string::npos);

  const std::string script = init_script();
  EXPECT_NE(script.find("window.webkit.messageHandlers.ipc"), std::string::npos);
  EXPECT_NE(script.find("\"__halvesta\""), std::string::npos);
  EXPECT_NE(script.find("\"use strict\""), std::string::npos);
}

}  // namespace
}  // namespace halvesta_agent::webview_window
