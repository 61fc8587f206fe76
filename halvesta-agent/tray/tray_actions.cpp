#include "tray/tray_actions.h"

#include <gtk/gtk.h>

#include "main/logging.h"
#include "platform/spawn.h"

namespace halvesta_agent::tray {

void open_url(const std::string& address) {
  if (auto started = platform::spawn_detached("xdg-open", {address}); !started)
    logging::logger("halvesta_agent::tray")->warn("open {}: {}", address, started.error().message());
}

void show_dialog(const std::string& text, const std::string& caption) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace halvesta_agent::tray
