/*
 * Exports a tray icon on the session D-Bus as two objects served by one Item: /StatusNotifierItem,
 * speaking the StatusNotifierItem interface, and /MenuBar, speaking dbusmenu. create opens the
 * session bus, and start then parses the introspection, registers both objects, claims a
 * per-process bus name and watches the watcher name; each time that name gains an owner, the item
 * registers its own name with it asynchronously. The setters update cached state and emit the
 * matching signal, so hosts read the properties again, and the vtable callbacks answer from that
 * cache. Method calls are answered before any user handler runs, and teardown cancels pending
 * calls before it unregisters, releases the name and flushes.
 */
#include "platform/desktop/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

// Watched for the tray host, and also used as the interface name of the RegisterStatusNotifierItem
// call.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";
// Limit for each bus call; the synchronous ones in start, name_has_owner and the destructor block
// the calling thread for up to this long.
constexpr int BUS_CALL_TIMEOUT_MS = 2000;

// Parsed once in start. interfaces[0] is the item and interfaces[1] the menu, so the order of the
// two interface elements decides which vtable serves which interface.
constexpr const char* INTROSPECTION = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)XML";

// Takes ownership of `error` and frees it; a null error gives a fixed text, so callers can pass an
// error that was never set.
std::string take_message(GError* error) {
  if (error == nullptr) return "unknown error";
  std::string out = error->message;
  g_error_free(error);
  return out;
}

// Each image becomes (width, height, bytes), with the ARGB buffer copied into the variant. An
// empty vector gives an empty array, which is how the overlay and attention pixmaps are answered.
// The result is floating and passes to whoever consumes it first.
GVariant* pixmaps_variant(const std::vector<TrayPixmap>& images) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& img : images) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, img.argb.data(), img.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", img.width, img.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// `this` is the user data of both vtables, the name watch and the register call, so the destructor
// unregisters and cancels before the memory goes.
class Item final : public StatusNotifier {
 public:
  // Takes over the bus reference from create; the destructor drops it.
  Item(GDBusConnection* bus, std::string id, std::string title, TrayHandlers handlers)
      : bus_(bus), id_(std::move(id)), title_(std::move(title)), handlers_(std::move(handlers)),
        cancel_(g_cancellable_new()) {}

  ~Item() override {
    // A pending RegisterStatusNotifierItem reply then finishes with CANCELLED, and on_registered
    // returns without touching the freed item.
    g_cancellable_cancel(cancel_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (item_reg_ != 0) g_dbus_connection_unregister_object(bus_, item_reg_);
    if (menu_reg_ != 0) g_dbus_connection_unregister_object(bus_, menu_reg_);
    // Only set once RequestName made this item the primary owner. Release errors are not reported,
    // since no error pointer is passed.
    if (!bus_name_.empty()) {
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, BUS_CALL_TIMEOUT_MS, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    // Pushes the queued release and any last signals out before the connection reference is
    // dropped.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_object_unref(cancel_);
    g_object_unref(bus_);
  }

  // Steps run in order, and the first failure returns early. The destructor undoes only the steps
  // whose ids or name were set, so a half-started item is torn down correctly.
  core::Result<void> start() {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    if (node_ == nullptr) return core::Error(core::ErrorKind::Internal, take_message(error));

    // Static and shared by every Item; the instance arrives through user data. There is no setter,
    // because every property is read-only.
    static const GDBusInterfaceVTable item_vtable = {&Item::on_item_call, &Item::on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {&Item::on_menu_call, &Item::on_menu_property, nullptr, {}};
    item_reg_ = g_dbus_connection_register_object(bus_, ITEM_PATH, node_->interfaces[0], &item_vtable, this,
                                                  nullptr, &error);
    if (item_reg_ == 0) return core::Error(core::ErrorKind::Unavailable, take_message(error));
    menu_reg_ = g_dbus_connection_register_object(bus_, MENU_PATH, node_->interfaces[1], &menu_vtable, this,
                                                  nullptr, &error);
    if (menu_reg_ == 0) return core::Error(core::ErrorKind::Unavailable, take_message(error));

    // The name that hosts of the StatusNotifierItem rules expect.
    static std::atomic<int> counter{0};
    // The process id and a process-wide counter keep names distinct, e.g. the second item in
    // process 4242 is "org.kde.StatusNotifierItem-4242-2".
    const std::string name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // Flag 4 refuses to wait in the owner queue. Any reply but 1, even "already owner", is treated
    // as the name being taken.
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, BUS_CALL_TIMEOUT_MS,
                                              nullptr, &error);
    if (r == nullptr) return core::Error(core::ErrorKind::Unavailable, take_message(error));
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    if (reply != 1 /* primary owner */)
      return core::Error(core::ErrorKind::Unavailable, "the bus name " + name + " is taken");
    bus_name_ = name;

    // The item stays exported whether or not a watcher is there: a panel
    // that starts later, or restarts, gets a registration from its new owner.
    watcher_present_ = name_has_owner(WATCHER_NAME);
    // GIO calls on_watcher_appeared for an owner already present once the watch starts, so the
    // first registration happens there. watcher_present_ is set synchronously just before, so it
    // holds right after start returns.
    watch_id_ = g_bus_watch_name_on_connection(bus_, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Item::on_watcher_appeared, &Item::on_watcher_vanished, this,
                                               nullptr);
    return core::ok();
  }

  void set_tooltip(const std::string& text) override {
    // Unchanged text emits nothing.
    if (text == tooltip_) return;
    tooltip_ = text;
    // The signal carries no arguments; hosts respond by reading ToolTip again.
    emit(ITEM_PATH, ITEM_IFACE, "NewToolTip", nullptr);
  }

  void set_icon(std::vector<TrayPixmap> images) override {
    // Icons are not compared, so every call emits NewIcon.
    icons_ = std::move(images);
    emit(ITEM_PATH, ITEM_IFACE, "NewIcon", nullptr);
  }

  void set_needs_attention(bool attention) override {
    if (attention == attention_) return;
    attention_ = attention;
    // The argument is the new status, "NeedsAttention" or "Active", as item_property also reports
    // it.
    emit(ITEM_PATH, ITEM_IFACE, "NewStatus", g_variant_new("(s)", status_text()));
  }

  void set_menu(std::vector<TrayMenuEntry> entries) override {
    // All four fields are compared in order; an identical list returns without any signal.
    bool same = entries.size() == menu_.size();
    for (size_t i = 0; same && i < entries.size(); ++i)
      same = entries[i].id == menu_[i].id && entries[i].label == menu_[i].label &&
             entries[i].enabled == menu_[i].enabled && entries[i].separator == menu_[i].separator;
    if (same) return;
    // True when the lengths and the ids in each position match, e.g. only a label changed or an
    // entry was disabled.
    const bool same_ids = [&] {
      if (entries.size() != menu_.size()) return false;
      for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id != menu_[i].id) return false;
      return true;
    }();
    menu_ = std::move(entries);
    // ItemsPropertiesUpdated lists every entry with an empty removed list, and LayoutUpdated is
    // emitted in both cases.
    if (same_ids) {
      // Labels or enabling only: the properties of every item.
      GVariantBuilder updated;
      g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
      for (const auto& e : menu_) g_variant_builder_add(&updated, "(i@a{sv})", e.id, entry_props(e));
      GVariantBuilder removed;
      g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
      emit(MENU_PATH, MENU_IFACE, "ItemsPropertiesUpdated",
           g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
    }
    // GetLayout replies carry this revision; the signal names parent 0, so hosts reload the whole
    // tree.
    ++revision_;
    emit(MENU_PATH, MENU_IFACE, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  }

  bool registered() const override { return registered_; }
  bool watcher_present() const override { return watcher_present_; }

 private:
  const char* status_text() const { return attention_ ? "NeedsAttention" : "Active"; }

  // Synchronous query; a failed or timed-out call counts as no owner.
  bool name_has_owner(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, BUS_CALL_TIMEOUT_MS,
                                              nullptr, nullptr);
    if (r == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has != FALSE;
  }

  // A null destination broadcasts. The params variant is floating and consumed; null is passed for
  // signals without arguments.
  void emit(const char* path, const char* iface, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, iface, signal, params, nullptr);
  }

  // Asynchronous, so no call blocks on the watcher. The reply goes to on_registered, and cancel_
  // lets the destructor abort it.
  void register_with_watcher() {
    g_dbus_connection_call(bus_, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           BUS_CALL_TIMEOUT_MS, cancel_, &Item::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A failure other than cancellation clears registered_; `data` is dereferenced only when the
    // call was not cancelled.
    if (r == nullptr) {
      // Cancelled: the item is gone, `data` with it.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (!cancelled) static_cast<Item*>(data)->registered_ = false;
      return;
    }
    g_variant_unref(r);
    auto* self = static_cast<Item*>(data);
    self->registered_ = true;
    // Runs after each successful registration, including the new ones after a watcher restarts.
    if (self->handlers_.registered) self->handlers_.registered();
  }

  // Called for the owner at the start and for every new owner after it.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }
  // Clears both flags but keeps the objects and the name, so the next owner triggers
  // on_watcher_appeared and a fresh registration.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->watcher_present_ = false;
    self->registered_ = false;
  }

  // ToolTip is (icon name, pixmaps, title, text). Here the icon name, pixmaps and text are empty,
  // and the title carries the line.
  GVariant* tooltip_variant() const {
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
    // Hosts show the title line; the whole tooltip text goes there.
    const std::string& line = tooltip_.empty() ? title_ : tooltip_;
    return g_variant_new("(sa(iiay)ss)", "", &empty, line.c_str(), "");
  }

  // Answers from the cached fields; GDBus consumes the floating result. IconName, IconThemePath,
  // OverlayIconName, AttentionIconName and AttentionMovieName fall through to the empty string.
  GVariant* item_property(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(id_.c_str());
    if (name == "Title") return g_variant_new_string(title_.c_str());
    if (name == "Status") return g_variant_new_string(status_text());
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps_variant(icons_);
    // Both come back as an empty a(iiay).
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps_variant({});
    if (name == "ToolTip") return tooltip_variant();
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
    return g_variant_new_string("");  // the icon names: pixmaps only
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer data) {
    return static_cast<Item*>(data)->item_property(name);
  }

  // Every item method gets an empty reply, including ContextMenu and Scroll, which trigger
  // nothing.
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Item*>(data);
    // Answer first: a handler may replace the item.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string m = method;
    if (m == "Activate" && self->handlers_.activate) self->handlers_.activate();
    else if (m == "SecondaryActivate" && self->handlers_.secondary_activate) self->handlers_.secondary_activate();
  }

  // A separator gets "type" and "visible"; any other entry gets "label", "enabled" and "visible".
  // The floating result is consumed by the "@a{sv}" of the caller.
  static GVariant* entry_props(const TrayMenuEntry& e) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (e.separator) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.label.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
    }
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
  }

  // The root, id 0, is marked as holding a submenu, so hosts show the entries as its children.
  GVariant* root_props() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }

  // A null `children` gives an empty child array; otherwise the builder's contents are consumed
  // into the node.
  static GVariant* layout_node(int32_t id, GVariant* props, GVariantBuilder* children) {
    if (children == nullptr) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      return g_variant_new("(i@a{sv}av)", id, props, &none);
    }
    return g_variant_new("(i@a{sv}av)", id, props, children);
  }

  // Linear scan returning the first entry with that id, or null.
  const TrayMenuEntry* find(int32_t id) const {
    for (const auto& e : menu_)
      if (e.id == id) return &e;
    return nullptr;
  }

  // The menu is flat: the root lists each entry as a leaf with no children. Depth 0 returns the
  // root alone, and any other depth, -1 included, lists every entry. The property-name filter is
  // read but ignored.
  void get_layout(GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = -1;
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    if (parent == 0) {
      GVariantBuilder children;
      g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
      if (depth != 0)
        for (const auto& e : menu_)
          g_variant_builder_add(&children, "v", layout_node(e.id, entry_props(e), nullptr));
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout_node(0, root_props(), &children)));
      return;
    }
    // A non-root parent returns that entry on its own; an unknown id fails with InvalidArgs.
    const TrayMenuEntry* e = find(parent);
    if (e == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d",
                                            parent);
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout_node(e->id, entry_props(*e), nullptr)));
  }

  // An empty id list means all entries; otherwise only the entries whose ids were asked for.
  // Unknown ids are skipped without error, the output follows the order of menu_, and the
  // property-name filter is ignored.
  void get_group_properties(GVariant* params, GDBusMethodInvocation* invocation) {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    std::vector<int32_t> wanted;
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) wanted.push_back(id);
    g_variant_iter_free(ids);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto& e : menu_) {
      bool want = wanted.empty();
      for (const int32_t w : wanted) want = want || w == e.id;
      if (want) g_variant_builder_add(&out, "(i@a{sv})", e.id, entry_props(e));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  }

  // "&s" borrows the name from params. Only properties matching the entry's kind exist, e.g.
  // "label" on a separator fails like an unknown id.
  void get_property(GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const TrayMenuEntry* e = find(id);
    GVariant* value = nullptr;
    if (e != nullptr) {
      const std::string n = name;
      if (n == "label" && !e->separator) value = g_variant_new_string(e->label.c_str());
      else if (n == "enabled" && !e->separator) value = g_variant_new_boolean(e->enabled);
      else if (n == "type" && e->separator) value = g_variant_new_string("separator");
      else if (n == "visible") value = g_variant_new_boolean(TRUE);
    }
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s of item %d", name, id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  // Clicks are handed on after the reply, from the main loop: a handler may
  // replace the menu or the item.
  void clicked(int32_t id) {
    // Clicks on unknown ids, separators or disabled entries, or with no handler set, are dropped.
    const TrayMenuEntry* e = find(id);
    if (e == nullptr || e->separator || !e->enabled || !handlers_.menu_clicked) return;
    handlers_.menu_clicked(id);
  }

  // Every branch sends exactly one reply; unknown methods get UnknownMethod.
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Item*>(data);
    const std::string m = method;
    if (m == "GetLayout") return self->get_layout(params, invocation);
    if (m == "GetGroupProperties") return self->get_group_properties(params, invocation);
    if (m == "GetProperty") return self->get_property(params, invocation);
    // Only "clicked" reaches the handler; other events, such as hovered or opened, are
    // acknowledged and ignored.
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      const bool click = std::string_view(event) == "clicked";
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (click) self->clicked(id);
      return;
    }
    // Clicks are gathered first, the reply reports no id errors (even for unknown ids), and then
    // each click runs in order. clicked looks each id up in the current menu_, so a handler that
    // changes the menu affects the clicks after it.
    if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      std::vector<int32_t> clicks;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr))
        if (std::string_view(event) == "clicked") clicks.push_back(id);
      g_variant_iter_free(events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const int32_t c : clicks) self->clicked(c);
      return;
    }
    // Always "no update needed", because set_menu pushes changes through signals.
    if (m == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    // Both lists, updates needed and id errors, come back empty.
    if (m == "AboutToShowGroup") {
      GVariantBuilder a, b;
      g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &a, &b));
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s",
                                          method);
  }

  // Constant answers, with Version 3 of dbusmenu; any other name gets an empty string array, the
  // type of IconThemePath.
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError**, gpointer) {
    const std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Owned reference, dropped last in the destructor.
  GDBusConnection* bus_;
  const std::string id_;
  const std::string title_;
  TrayHandlers handlers_;
  // Owned; passed to each asynchronous call so the destructor can abort it.
  GCancellable* cancel_;
  GDBusNodeInfo* node_ = nullptr;
  guint item_reg_ = 0;
  guint menu_reg_ = 0;
  // Non-zero once the watch started; the destructor stops it.
  guint watch_id_ = 0;
  // Empty until RequestName succeeded; the destructor releases the name only when it is set.
  std::string bus_name_;
  std::string tooltip_;
  std::vector<TrayPixmap> icons_;
  bool attention_ = false;
  std::vector<TrayMenuEntry> menu_;
  // Starts at 1 and rises once per menu change that set_menu does not skip.
  guint32 revision_ = 1;
  // Set by a successful registration; cleared on a failed one or when the watcher vanishes.
  bool registered_ = false;
  bool watcher_present_ = false;
};

}  // namespace

// The session connection reference goes to the Item. If start fails, the unique_ptr destroys the
// item here, and the destructor undoes the partial setup and drops the reference.
core::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::create(const std::string& id,
                                                                      const std::string& title,
                                                                      TrayHandlers handlers) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return core::Error(core::ErrorKind::Unavailable, take_message(error));
  auto item = std::make_unique<Item>(bus, id, title, std::move(handlers));
  HALVESTA_TRY(item->start());
  return std::unique_ptr<StatusNotifier>(std::move(item));
}

}  // namespace platform
