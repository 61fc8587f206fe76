#include "platform/desktop/color_scheme.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// One string key of a schema, none when the schema or the key is not installed
// (g_settings_new aborts on a missing schema, so look it up first).
std::optional<std::string> settings_string(const char* schema_id, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return std::nullopt;
  const bool has_key = g_settings_schema_has_key(schema, key);
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new(schema_id);
  GVariant* value = g_settings_get_value(settings, key);
  // Enum keys ("color-scheme") are stored as their nick, a string.
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_object_unref(settings);
  return out;
}

}  // namespace

bool prefers_dark(const ThemeInputs& in) {
  if (in.color_scheme == "prefer-dark") return true;
  if (in.gtk_theme && ends_with(*in.gtk_theme, "-dark")) return true;
  if (in.gtk_theme_env && ends_with(*in.gtk_theme_env, ":dark")) return true;
  return false;
}

ThemeInputs read_theme_inputs() {
  ThemeInputs in;
  in.color_scheme = settings_string("org.gnome.desktop.interface", "color-scheme");
  in.gtk_theme = settings_string("org.gnome.desktop.interface", "gtk-theme");
  if (const char* env = std::getenv("GTK_THEME")) in.gtk_theme_env = env;
  return in;
}

}  // namespace platform
