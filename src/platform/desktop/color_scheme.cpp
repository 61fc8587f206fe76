/*
 * Decides whether the desktop prefers a dark theme, ranking the desktop portal's color-scheme
 * value first, then the settings color-scheme, the GTK theme name and the GTK_THEME variable.
 * `PortalWatch` starts from the local sources and then asks the portal asynchronously, trying
 * ReadOne and falling back to Read. It also subscribes to SettingChanged and recomputes through
 * `update`, calling the callback only when the answer flips. While a watch exists it publishes its
 * answer in `known_preference` for `desktop_prefers_dark`, and clears it on destruction. Replies
 * and signals arrive only when the GLib main context of the thread that started the watch is
 * iterated.
 */
#include "platform/desktop/color_scheme.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

// Any other portal value falls through to the local sources in `prefers_dark`.
constexpr uint32_t PORTAL_DARK = 1;
constexpr uint32_t PORTAL_LIGHT = 2;
constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS_IFACE = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME_KEY = "color-scheme";
// A started portal answers its first read in well under a second.
constexpr int PORTAL_TIMEOUT_MS = 1500;
// Read wraps the value twice; a few more layers are still a colour scheme.
constexpr int MAX_WRAPPING = 4;

// The running watch's answer: -1 none, 0 light, 1 dark.
std::atomic<int> known_preference{-1};

// The size check comes first so `substr` is never asked to start before the beginning.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// One string key of a schema, none when the schema or the key is not installed
// (g_settings_new aborts on a missing schema, so look it up first).
std::optional<std::string> settings_string(const char* schema_id, const char* key) {
  // Looking up with recursion also searches parent schema sources.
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
  // A value that is not a string leaves the answer empty.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_object_unref(settings);
  return out;
}

}  // namespace

// The portal decides both ways when it gives 1 or 2. Otherwise only positive dark hints count. For
// example, portal 0, color-scheme "default" and gtk-theme "Foo-dark" give true through the theme
// suffix.
bool prefers_dark(const ThemeInputs& in) {
  if (in.portal == PORTAL_DARK) return true;
  if (in.portal == PORTAL_LIGHT) return false;
  if (in.color_scheme == "prefer-dark") return true;
  if (in.gtk_theme && ends_with(*in.gtk_theme, "-dark")) return true;
  if (in.gtk_theme_env && ends_with(*in.gtk_theme_env, ":dark")) return true;
  return false;
}

// Peels variants and one-child tuples until a uint32 is found. For example, (<<uint32 1>>) is a
// tuple at depth 0, variants at 1 and 2, and a uint32 at 3, giving 1. The caller's value is never
// unreferenced; each inner value taken here is owned. Any other type leaves `inner` null and gives
// nullopt.
std::optional<uint32_t> portal_color_scheme(GVariant* value) {
  GVariant* current = value;
  bool owned = false;
  std::optional<uint32_t> out;
  for (int depth = 0; current != nullptr && depth <= MAX_WRAPPING; ++depth) {
    if (g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) {
      out = g_variant_get_uint32(current);
      break;
    }
    GVariant* inner = nullptr;
    if (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) inner = g_variant_get_variant(current);
    else if (g_variant_is_of_type(current, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(current) == 1)
      inner = g_variant_get_child_value(current, 0);
    // Only inner values are released, never the caller's `value`.
    if (owned) g_variant_unref(current);
    current = inner;
    owned = true;
  }
  // When the loop stopped on a uint32 or at the depth limit, the current inner value is still
  // held.
  if (owned && current != nullptr) g_variant_unref(current);
  return out;
}

// `portal` is left empty here; only a watch fills it in.
ThemeInputs read_theme_inputs() {
  ThemeInputs in;
  in.color_scheme = settings_string("org.gnome.desktop.interface", "color-scheme");
  in.gtk_theme = settings_string("org.gnome.desktop.interface", "gtk-theme");
  if (const char* env = std::getenv("GTK_THEME")) in.gtk_theme_env = env;
  return in;
}

// While a watch runs, its answer is used without re-reading settings on this thread.
bool desktop_prefers_dark() {
  const int known = known_preference.load();
  if (known >= 0) return known == 1;
  return prefers_dark(read_theme_inputs());
}

namespace {

class PortalWatch final : public ColorSchemeWatch {
 public:
  explicit PortalWatch(Changed changed)
      : changed_(std::move(changed)), cancel_(g_cancellable_new()), inputs_(read_theme_inputs()) {
    // The answer comes from local sources at once, so `dark()` is meaningful before any portal
    // reply.
    dark_ = prefers_dark(inputs_);
    known_preference = dark_ ? 1 : 0;
    // The shared session connection: made at once, or refused at once.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the watch keeps its local answer and never changes.
    if (bus_ == nullptr) return;
    // The subscription is matched on sender, interface, member and path, and its first argument
    // must be the appearance namespace.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, PORTAL_NAME, SETTINGS_IFACE, "SettingChanged", PORTAL_PATH,
                                                       APPEARANCE, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &PortalWatch::on_setting_changed, this, nullptr);
    // Subscribing before reading means a change made during the read is still delivered.
    read("ReadOne");
  }

  ~PortalWatch() override {
    // Cancelling makes pending replies finish as cancelled, so their callbacks return without
    // touching this destroyed object.
    g_cancellable_cancel(cancel_);
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (bus_ != nullptr) g_object_unref(bus_);
    g_object_unref(cancel_);
    // Clearing this sends `desktop_prefers_dark` back to reading settings.
    known_preference = -1;
  }

  bool dark() const override { return dark_; }

 private:
  void read(const char* method) {
    g_dbus_connection_call(bus_, PORTAL_NAME, PORTAL_PATH, SETTINGS_IFACE, method,
                           g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME_KEY), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, PORTAL_TIMEOUT_MS, cancel_,
                           std::string_view(method) == "ReadOne" ? &PortalWatch::on_read_one : &PortalWatch::on_read,
                           this);
  }

  // Null after an error; `data` is gone when the call was cancelled.
  static GVariant* finish(GObject* source, GAsyncResult* result, bool* unknown_method, bool* cancelled) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) return reply;
    *cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    *unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    return nullptr;
  }

  static void on_read_one(GObject* source, GAsyncResult* result, gpointer data) {
    bool unknown_method = false, cancelled = false;
    GVariant* reply = finish(source, result, &unknown_method, &cancelled);
    // The check comes before `data` is used, since it may point to a destroyed watch.
    if (cancelled) return;
    auto* self = static_cast<PortalWatch*>(data);
    // Portals before 1.16 have Read only.
    if (reply == nullptr && unknown_method) return self->read("Read");
    self->answered(reply);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    bool unknown_method = false, cancelled = false;
    GVariant* reply = finish(source, result, &unknown_method, &cancelled);
    if (cancelled) return;
    static_cast<PortalWatch*>(data)->answered(reply);
  }

  // No portal, or no such setting: the other sources keep deciding.
  void answered(GVariant* reply) {
    // A null reply here means the call failed for a reason other than cancellation or an unknown
    // method.
    if (reply == nullptr) return;
    const auto scheme = portal_color_scheme(reply);
    g_variant_unref(reply);
    if (scheme) update(*scheme);
  }

  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer data) {
    // The signature is checked before `g_variant_get`, which expects exactly this shape.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The strings are borrowed from `params`, but `v` hands back a new reference, which is
    // released below.
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    std::optional<uint32_t> scheme;
    if (std::string_view(ns) == APPEARANCE && std::string_view(key) == COLOR_SCHEME_KEY)
      scheme = portal_color_scheme(value);
    g_variant_unref(value);
    if (scheme) static_cast<PortalWatch*>(data)->update(*scheme);
  }

  // All sources are re-ranked. For example, a portal value of 2 with a "-dark" theme name gives
  // light. `known_preference` is updated every time, but the callback fires only on a change.
  void update(uint32_t scheme) {
    inputs_.portal = scheme;
    const bool dark = prefers_dark(inputs_);
    known_preference = dark ? 1 : 0;
    if (dark == dark_) return;
    dark_ = dark;
    if (changed_) changed_(dark);
  }

  Changed changed_;
  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  ThemeInputs inputs_;
  bool dark_ = false;
};

}  // namespace

std::unique_ptr<ColorSchemeWatch> ColorSchemeWatch::start(Changed changed) {
  return std::make_unique<PortalWatch>(std::move(changed));
}

}  // namespace platform
