#pragma once
// Whether the desktop prefers a dark colour scheme, read without blocking:
// GSettings org.gnome.desktop.interface "color-scheme" ("prefer-dark"), then its
// "gtk-theme" (a name ending in "-dark"), then GTK_THEME (ending in ":dark").
// Anything missing or unreadable means light.
#include <optional>
#include <string>

namespace platform {

struct ThemeInputs {
  std::optional<std::string> color_scheme;  // GSettings "color-scheme"
  std::optional<std::string> gtk_theme;     // GSettings "gtk-theme"
  std::optional<std::string> gtk_theme_env;  // GTK_THEME
};

// The rule over its inputs.
bool prefers_dark(const ThemeInputs& in);

// The inputs of this desktop session.
ThemeInputs read_theme_inputs();

inline bool desktop_prefers_dark() { return prefers_dark(read_theme_inputs()); }

}  // namespace platform
