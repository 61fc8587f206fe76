// The desktop module's entry: GTK on this thread's display, its main loop,
// the app window and the dialogs (see tray/desktop_module.h).
#include <gtk/gtk.h>

#include <cstdlib>

#include "tray/desktop_module.h"
#include "webview_window/gtk_app_window.h"

namespace halvesta_agent::desktop {
namespace {

// The Desktop returned by halvesta_desktop_open; it holds only a reference to the host, which the
// DesktopHost contract keeps alive for as long as the module uses it.
class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(DesktopHost& host) : host_(host) {}

  core::Result<std::unique_ptr<webview_window::AppWindow>> open_app_window(webview_window::WindowSetup setup) override {
    return webview_window::build_gtk_window(std::move(setup), host_);
  }

  // The dialog has no parent and is shown without gtk_dialog_run, so the main loop never blocks on
  // it; its response signal, from OK or from closing, destroys the widget.
  void show_dialog(const std::string& text, const std::string& caption) override {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  // gtk_main returns only after gtk_main_quit; the process then ends at once with status 0,
  // without running destructors or atexit handlers.
  [[noreturn]] void run() override {
    gtk_main();
    std::_Exit(0);
  }

 private:
  DesktopHost& host_;
};

}  // namespace
}  // namespace halvesta_agent::desktop

extern "C" __attribute__((visibility("default"))) halvesta_agent::desktop::Desktop* halvesta_desktop_open(
    halvesta_agent::desktop::DesktopHost* host, int interface_version, std::string* error) {
  using namespace halvesta_agent::desktop;
  // The version is checked before GTK is touched, so a mismatched module refuses without any GTK
  // set-up; error is written only on the two null returns.
  if (interface_version != INTERFACE_VERSION) {
    *error = "the desktop module is of another version (" + std::to_string(interface_version) + " asked, " +
             std::to_string(INTERFACE_VERSION) + " built)";
    return nullptr;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    *error = "no display to show the desktop shell on";
    return nullptr;
  }
  return new GtkDesktop(*host);  // lives until the process ends
}
