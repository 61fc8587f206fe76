#pragma once
// A tray icon on the Linux desktop: a StatusNotifierItem with a DBusMenu,
// exported on the session bus and registered with the StatusNotifierWatcher
// (the form that GNOME's AppIndicator extension, KDE, Xfce and most panels
// show). A left click arrives as Activate, a right click opens the menu, whose
// clicks come back as item ids.
//
// Everything runs on the thread whose GLib main context was the default when
// the item was created (the UI thread); the handlers are called there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

// One image of the icon: ARGB32 pixels in network byte order, rows unpadded.
struct TrayPixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::string argb;
};

struct TrayMenuEntry {
  int32_t id = 0;  // above 0; 0 is the menu's root
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct TrayHandlers {
  std::function<void()> activate;                  // primary (left) click
  std::function<void()> secondary_activate;        // middle click
  std::function<void(int32_t id)> menu_clicked;    // a menu item was clicked
  std::function<void()> registered;                // a watcher took the item (again)
};

class StatusNotifier {
 public:
  // Exports the item on the session bus and registers it with each owner of
  // the watcher's name: the one there now, one that appears later (a panel
  // that starts after the agent) and every new one after a panel restart. The
  // item answers with its current icon, status, tooltip and menu whenever a
  // host asks. Errors: no session bus, or the item cannot be exported.
  static core::Result<std::unique_ptr<StatusNotifier>> create(const std::string& id, const std::string& title,
                                                              TrayHandlers handlers);
  virtual ~StatusNotifier() = default;

  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_icon(std::vector<TrayPixmap> images) = 0;
  // "Active" or "NeedsAttention".
  virtual void set_needs_attention(bool attention) = 0;
  // Replaces the whole menu; entries keep their ids.
  virtual void set_menu(std::vector<TrayMenuEntry> entries) = 0;
  // Whether a watcher has accepted the registration.
  virtual bool registered() const = 0;
  // Whether the watcher's name has an owner, as last seen.
  virtual bool watcher_present() const = 0;
};

}  // namespace platform
