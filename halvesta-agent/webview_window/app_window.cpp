// Part of the desktop module: GTK and WebKitGTK, nothing of the agent's
// libraries (see tray/desktop_module.h).
#include "webview_window/gtk_app_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace halvesta_agent::webview_window {
namespace {

namespace fs = std::filesystem;

// Takes ownership of the GError and frees it after copying its text. A null error gives "unknown
// error", which on_script_done uses when WebKit fails without setting one.
std::string take_message(GError* error) {
  if (error == nullptr) return "unknown error";
  std::string out = error->message;
  g_error_free(error);
  return out;
}

// WebKit calls this for every request of the app scheme, with `data` being the `setup_` member
// registered in build. A missing method is treated as GET. A missing URI becomes "", which no app
// address matches, so it gets the 404 answer.
void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& setup = *static_cast<const WindowSetup*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const AssetAnswer answer = setup.serve_asset(method ? method : "GET", uri ? uri : "");
  // The answer's bytes are constant data of the program.
  GInputStream* stream = g_memory_input_stream_new_from_data(answer.body.data(),
                                                             static_cast<gssize>(answer.body.size()), nullptr);
  // The response keeps its own reference to the stream, so the local reference is dropped at once.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  // Any status other than 200 gets the reason phrase "Not Found".
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Only an answer that carries Content-Type gets a MIME type on the response. The 404 answers
    // of serve_app_asset carry none.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& setup = *static_cast<const WindowSetup*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && setup.is_app_url(uri)) return FALSE;  // WebKit goes on
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // A type WebKit cannot show would start a download instead.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// Returning no view means window.open and target links never produce a second web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Returning TRUE stops WebKit from showing its right-click menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// Chosen by the same dark flag as the GTK theme, so build and set_theme change both together. It
// fills the view until the page paints.
GdkRGBA background(bool dark) {
  return dark ? GdkRGBA{17 / 255.0, 20 / 255.0, 23 / 255.0, 1.0} : GdkRGBA{246 / 255.0, 245 / 255.0, 241 / 255.0, 1.0};
}

void apply_gtk_theme(bool dark) {
  // The page's prefers-color-scheme follows this setting.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Boxes the callback so it can travel through evaluate_javascript's gpointer. on_script_done takes
// it back and deletes it.
struct ScriptCall {
  AppWindow::ScriptDone done;
};

// Owns the toplevel, the web context and the content manager. The view belongs to the toplevel
// once added, so destroying the toplevel releases it.
class GtkAppWindow final : public AppWindow {
 public:
  GtkAppWindow(WindowSetup setup, desktop::DesktopHost& host) : setup_(std::move(setup)), host_(host) {}

  // The toplevel is destroyed first, taking the view with it, before the context and content
  // manager it used are released. Partly built windows pass through here too, since every member
  // starts null.
  ~GtkAppWindow() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
    if (content_ != nullptr) g_object_unref(content_);
  }

  // Order matters here. The scheme and the ipc handler must exist before the view loads START_URL,
  // and the script is added before the view is created. Any failure returns Unavailable, and the
  // window stays hidden until show().
  core::Result<void> build() {
    const bool dark = setup_.theme_is_dark(setup_.theme);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) return core::Error(core::ErrorKind::Unavailable, "window: the window cannot be created");
    gtk_window_set_title(GTK_WINDOW(window_), "Halvesta");
    gtk_window_set_default_size(GTK_WINDOW(window_), WINDOW_WIDTH, WINDOW_HEIGHT);
    GdkGeometry hints{};
    hints.min_width = WINDOW_MIN_WIDTH;
    hints.min_height = WINDOW_MIN_HEIGHT;
    // Only the minimum size is constrained; the window can grow freely from its default size.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    const int size = setup_.icon_size;
    GdkPixbuf* icon = nullptr;
    // The icon is used only when the pixel string holds exactly size × size × 4 bytes, for example
    // 16384 bytes at size 64; otherwise the window has none. The pixbuf borrows the pixels without
    // copying, and the window takes its own reference before the local one is dropped.
    if (size > 0 && setup_.icon_rgba.size() == static_cast<size_t>(size) * size * 4)
      icon = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(setup_.icon_rgba.data()), GDK_COLORSPACE_RGB,
                                      TRUE, 8, size, size, size * 4, nullptr, nullptr);
    if (icon != nullptr) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    // Closing and minimising both just hide the window, through on_delete and on_state.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkAppWindow::on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkAppWindow::on_state), this);
    apply_gtk_theme(dark);

    const fs::path& profile = setup_.profile;
    // The web view's storage and cache live under the profile folder, in data/ and cache/.
    const std::string data_path = (profile / "data").string(), cache_path = (profile / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_path.c_str(), "base-cache-directory", cache_path.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(APP_SCHEME);
    // The handler's data is `&setup_`, so it relies on the window object not moving while the
    // context lives. It is heap-allocated by build_gtk_window.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &answer_scheme_request, &setup_, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());

    content_ = webkit_user_content_manager_new();
    // The script is injected into the top frame at document start, so window.ipc exists before any
    // page code runs. That holds again after each reload.
    WebKitUserScript* user_script =
        webkit_user_script_new(setup_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
    // The "ipc" detail matches the handler name that the init script looks up as
    // window.webkit.messageHandlers.ipc.
    g_signal_connect(content_, "script-message-received::ipc", G_CALLBACK(&GtkAppWindow::on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content_, "ipc"))
      return core::Error(core::ErrorKind::Unavailable, "webview: the page's message handler cannot be registered");

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    if (view_ == nullptr) return core::Error(core::ErrorKind::Unavailable, "webview: the web view cannot be created");
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // JavaScript must stay on because the bridge runs in the page. Developer tools and
    // script-opened windows stay off.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    const GdkRGBA bg = background(dark);
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), &setup_);
    g_signal_connect(view_, "create", G_CALLBACK(&on_create), nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkAppWindow::on_crash), this);
    // Only the view is shown here; the toplevel appears on the first show().
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    const std::string start(START_URL);
    webkit_web_view_load_uri(view_, start.c_str());
    return core::ok();
  }

  // Deiconify is needed because minimising hides the window (on_state). Presenting with the
  // current time raises it, and focus goes to the view so keys reach the page.
  void show() override {
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  void hide() override { gtk_widget_hide(window_); }

  // After either a close or a minimise this is false, since both hide the window.
  bool visible() const override { return gtk_widget_get_visible(window_) != FALSE; }

  // A window that was never realised has no GdkWindow and counts as not minimised.
  bool minimised() const override {
    GdkWindow* w = gtk_widget_get_window(window_);
    return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  // No cancellable is passed, so the ScriptCall is freed only when the evaluation finishes. `done`
  // may be empty.
  void run_script(const std::string& script, ScriptDone done) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkAppWindow::on_script_done, new ScriptCall{std::move(done)});
  }

  // The GTK dark preference drives the page's prefers-color-scheme, and the background is changed
  // to match.
  void set_theme(app_model::Theme theme) override {
    const bool dark = setup_.theme_is_dark(theme);
    apply_gtk_theme(dark);
    const GdkRGBA bg = background(dark);
    webkit_web_view_set_background_color(view_, &bg);
  }

 private:
  // Returning TRUE stops GTK's default handler from destroying the window, so it stays alive and
  // can be shown again.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;
  }

  // The window hides only when the iconified bit has just been set. Returning FALSE lets other
  // handlers still see the event.
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0)
      gtk_widget_hide(widget);
    return FALSE;
  }

  // Only string messages are passed on, and the init script's postMessage always sends String(t).
  // The text is freed right after the callback, so `on_message` must copy anything it keeps. The
  // view's current address goes along so the receiver can judge the sender.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const char* uri = webkit_web_view_get_uri(self->view_);
    self->setup_.on_message(uri ? uri : "", text ? text : "");
    g_free(text);
  }

  // Any result value is discarded. The callback sees only success or the error's message.
  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      if (call->done) call->done(core::Error(core::ErrorKind::Unavailable, take_message(error)));
      return;
    }
    g_object_unref(value);
    if (call->done) call->done(core::ok());
  }

  // A crashed page comes back by itself; its "ready" brings the whole view.
  static void on_crash(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    // Only a warning is logged, and the current address is reloaded.
    static_cast<GtkAppWindow*>(data)->host_.log(desktop::LogLevel::Warn, "halvesta_agent::webview_window",
                                                "window: the page's process ended; loading the page again");
    webkit_web_view_reload(view);
  }

  WindowSetup setup_;  // the icon's pixels and the callbacks live as long as the window
  desktop::DesktopHost& host_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
};

}  // namespace

// If build fails, the half-built window is dropped here and its destructor releases whatever build
// created.
core::Result<std::unique_ptr<AppWindow>> build_gtk_window(WindowSetup setup, desktop::DesktopHost& host) {
  auto window = std::make_unique<GtkAppWindow>(std::move(setup), host);
  HALVESTA_TRY(window->build());
  return std::unique_ptr<AppWindow>(std::move(window));
}

}  // namespace halvesta_agent::webview_window
