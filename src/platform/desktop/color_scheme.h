#pragma once
// Whether the desktop prefers a dark colour scheme. The first source that
// answers wins: the XDG desktop portal's org.freedesktop.appearance
// "color-scheme" (1 dark, 2 light; 0, no preference, goes on), then GSettings
// org.gnome.desktop.interface "color-scheme" ("prefer-dark"), then its
// "gtk-theme" (a name ending in "-dark"), then GTK_THEME (ending in ":dark").
// Anything missing or unreadable means light.
//
// The portal answers over D-Bus in a few hundred milliseconds, so it is read
// asynchronously by a ColorSchemeWatch, which then follows its SettingChanged
// signal; until it answers (or when no portal runs) the other sources decide.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GVariant GVariant;

namespace platform {

struct ThemeInputs {
  std::optional<uint32_t> portal;             // the portal's "color-scheme", once it answered
  std::optional<std::string> color_scheme;   // GSettings "color-scheme"
  std::optional<std::string> gtk_theme;      // GSettings "gtk-theme"
  std::optional<std::string> gtk_theme_env;  // GTK_THEME
};

// The rule over its inputs.
bool prefers_dark(const ThemeInputs& in);

// The portal's colour scheme in a reply to Read or ReadOne, or in the value of
// SettingChanged: a uint32 inside one or more variants (portals before 1.16
// answer Read with a variant inside a variant). Anything else gives nullopt.
std::optional<uint32_t> portal_color_scheme(GVariant* value);

// GSettings and GTK_THEME, read now; the portal is left to ColorSchemeWatch.
ThemeInputs read_theme_inputs();

// The desktop's preference as last known: a running watch's answer, otherwise
// the sources other than the portal, read now.
bool desktop_prefers_dark();

// Reads the portal once and follows its changes, on the thread whose GLib main
// context was the default when the watch started (the UI thread). One watch
// runs at a time; `changed` is called there with the new preference whenever
// it flips.
class ColorSchemeWatch {
 public:
  using Changed = std::function<void(bool dark)>;
  static std::unique_ptr<ColorSchemeWatch> start(Changed changed);
  virtual ~ColorSchemeWatch() = default;
  virtual bool dark() const = 0;
};

}  // namespace platform
