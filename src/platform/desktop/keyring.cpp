// The credential store over the Secret Service (gnome-keyring, KWallet,
// KeePassXC), through libsecret.
//
// libsecret's plain password lookup answers a locked keyring like a missing
// entry, and may block on an unlock prompt. So every read searches without
// unlocking and reports a locked item as an error; writes first check that the
// default collection exists and is unlocked. Each call carries a cancellable
// that a watchdog fires after DEADLINE, since a frozen daemon otherwise holds
// the caller for the D-Bus default of 25 s or more. No call here ever asks the
// service to unlock, so cancelling never interrupts a prompt.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop/keyring.h"

namespace platform {

namespace {

constexpr auto DEADLINE = std::chrono::seconds(5);

// Entries written by other tools carry no "xdg:schema" attribute; the flag
// lets lookups match them and keeps ours free of it.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.halvesta.StoreKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct Unref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Cancellable = std::unique_ptr<GCancellable, Unref>;
using Service = std::unique_ptr<SecretService, Unref>;
using Collection = std::unique_ptr<SecretCollection, Unref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct GErrorBox {
  GError* e = nullptr;
  ~GErrorBox() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
  core::Error error(std::string_view fallback) const {
    if (e && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return core::Error(core::ErrorKind::Timeout, "the keyring did not answer within " +
                                                       std::to_string(DEADLINE.count()) + " s");
    return core::Error(core::ErrorKind::Unavailable, e && e->message ? std::string(e->message) : std::string(fallback));
  }
};

// Cancels `cancellable` when DEADLINE passes before the guard is dropped.
class Watchdog {
 public:
  explicit Watchdog(GCancellable* cancellable) : cancellable_(cancellable) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, DEADLINE, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

Attributes attributes_of(const CredentialId& id) {
  Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(a.get(), g_strdup("service"), g_strdup(id.service.c_str()));
  g_hash_table_insert(a.get(), g_strdup("user"), g_strdup(id.user.c_str()));
  return a;
}

// One call's connection: the service with an open session and its default collection.
struct Session {
  Cancellable cancellable{g_cancellable_new()};
  Service service;
  Collection collection;
};

core::Result<void> connect(Session& s) {
  GErrorBox err;
  s.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, s.cancellable.get(), err.out()));
  if (!s.service) return err.error("no Secret Service on the session bus");
  s.collection.reset(secret_collection_for_alias_sync(s.service.get(), "default", SECRET_COLLECTION_NONE,
                                                      s.cancellable.get(), err.out()));
  if (!s.collection) {
    if (err.e) return err.error("");
    return core::Error(core::ErrorKind::Unavailable, "the keyring has no default collection");
  }
  return {};
}

core::Error locked_error() { return core::Error(core::ErrorKind::Unavailable, "the keyring is locked"); }

core::Result<void> search(Session& s, const CredentialId& id, ItemList& items) {
  GErrorBox err;
  Attributes attrs = attributes_of(id);
  items.list = secret_service_search_sync(s.service.get(), schema(), attrs.get(), SECRET_SEARCH_ALL,
                                          s.cancellable.get(), err.out());
  if (err.e) return err.error("");
  return {};
}

class Keyring final : public CredentialStore {
 public:
  core::Result<std::optional<std::string>> get(const CredentialId& id) override {
    Session s;
    Watchdog watchdog(s.cancellable.get());
    HALVESTA_TRY(connect(s));
    ItemList items;
    HALVESTA_TRY(search(s, id, items));
    SecretItem* item = nullptr;
    bool locked = false;
    for (GList* l = items.list; l && !item; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
      else item = SECRET_ITEM(l->data);
    }
    if (!item) {
      // A locked collection may hide the entry: that is not "missing".
      if (locked || secret_collection_get_locked(s.collection.get())) return locked_error();
      return std::optional<std::string>();
    }
    GErrorBox err;
    if (!secret_item_load_secret_sync(item, s.cancellable.get(), err.out())) return err.error("could not load the secret");
    Value value(secret_item_get_secret(item));
    if (!value) return core::Error(core::ErrorKind::Unavailable, "the keyring gave no secret");
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    return std::optional<std::string>(std::string(bytes, len));
  }

  core::Result<void> set(const CredentialId& id, std::string_view label, std::string_view secret) override {
    Session s;
    Watchdog watchdog(s.cancellable.get());
    HALVESTA_TRY(connect(s));
    if (secret_collection_get_locked(s.collection.get())) return locked_error();
    Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    Attributes attrs = attributes_of(id);
    std::string label_text(label);
    GErrorBox err;
    // Creating with REPLACE swaps the secret of an item with the same attributes.
    auto* item = secret_item_create_sync(s.collection.get(), schema(), attrs.get(), label_text.c_str(), value.get(),
                                         SECRET_ITEM_CREATE_REPLACE, s.cancellable.get(), err.out());
    if (!item) return err.error("the keyring did not create the entry");
    g_object_unref(item);
    return {};
  }

  core::Result<void> remove(const CredentialId& id) override {
    Session s;
    Watchdog watchdog(s.cancellable.get());
    HALVESTA_TRY(connect(s));
    ItemList items;
    HALVESTA_TRY(search(s, id, items));
    if (!items.list && secret_collection_get_locked(s.collection.get())) return locked_error();
    for (GList* l = items.list; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) return locked_error();
      GErrorBox err;
      if (!secret_item_delete_sync(item, s.cancellable.get(), err.out())) return err.error("the keyring did not delete the entry");
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> open_keyring() { return std::make_unique<Keyring>(); }

}  // namespace platform
