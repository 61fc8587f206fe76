#include "platform/desktop/autostart_entry.h"

#include <glib.h>

#include <memory>

#include "core/files.h"

namespace platform {
namespace {

constexpr const char* GROUP = "Desktop Entry";
constexpr const char* ENABLED_KEY = "X-GNOME-Autostart-enabled";

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string take_message(GError* error) {
  std::unique_ptr<GError, GErrorFree> owned(error);
  return owned ? owned->message : "unknown error";
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string string_key(GKeyFile* file, const char* key) {
  gchar* value = g_key_file_get_string(file, GROUP, key, nullptr);
  if (value == nullptr) return {};
  std::string out(value);
  g_free(value);
  return out;
}

// "true"/"false" as the Desktop Entry rules spell booleans; anything else is
// neither.
std::optional<bool> bool_key(GKeyFile* file, const char* key) {
  const std::string v = string_key(file, key);
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

// Desktop entries are a few hundred bytes; a larger file is not one we wrote.
constexpr uint64_t MAX_ENTRY_BYTES = 64 * 1024;

// The existing entry, or none when the file is missing. A file that is there
// but cannot be read as a key file is an error: writing over it would lose
// whatever Exec line someone else put in it.
core::Result<KeyFile> load(const std::filesystem::path& path) {
  // A link is followed: desktop tools link entries from the applications folder.
  auto text = core::read_regular_file(path, MAX_ENTRY_BYTES, /*follow_link=*/true);
  if (!text) {
    if (text.error().is(core::ErrorKind::NotFound)) return KeyFile();
    return std::move(text).error().context("read " + path.string());
  }
  KeyFile file(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 &error))
    return core::Error(core::ErrorKind::InvalidInput,
                       path.string() + " is not a desktop entry that can be read (" + take_message(error) +
                           "); it was left as it is");
  return file;
}

}  // namespace

core::Result<std::filesystem::path> autostart_file(const UserContext& user) {
  auto config = HALVESTA_TRY(config_home(user));
  return config / "autostart" / std::string(AUTOSTART_FILE_NAME);
}

std::string quote_exec_arg(std::string_view arg) {
  std::string out = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

core::Result<void> set_autostart(const std::filesystem::path& path, std::string_view exec, bool on) {
  KeyFile file = HALVESTA_TRY(load(path));
  // Off with no entry: already off, and nothing of the user's to keep.
  if (!file && !on) return core::ok();
  if (!file) {
    file.reset(g_key_file_new());
    g_key_file_set_string(file.get(), GROUP, "Type", "Application");
    g_key_file_set_string(file.get(), GROUP, "Name", "Halvesta");
    g_key_file_set_string(file.get(), GROUP, "Comment", "Checks your e-mail for phishing on this computer");
  }
  if (is_blank(string_key(file.get(), "Exec"))) {
    const std::string exec_text(exec);
    // The string escapes (a backslash doubled) come on top of the Exec quoting.
    g_key_file_set_string(file.get(), GROUP, "Exec", exec_text.c_str());
    g_key_file_set_boolean(file.get(), GROUP, "Terminal", FALSE);
  }
  g_key_file_set_boolean(file.get(), GROUP, ENABLED_KEY, on ? TRUE : FALSE);
  // A Hidden=true entry counts as deleted; switching on must bring it back.
  if (on && bool_key(file.get(), "Hidden").value_or(false))
    g_key_file_remove_key(file.get(), GROUP, "Hidden", nullptr);

  gsize length = 0;
  GError* error = nullptr;
  gchar* data = g_key_file_to_data(file.get(), &length, &error);
  if (data == nullptr) return core::Error(core::ErrorKind::Internal, take_message(error));
  const std::string text(data, length);
  g_free(data);

  HALVESTA_TRY(core::create_dirs(path.parent_path()), "create " + path.parent_path().string());
  return core::write_file_atomic(path, text).context("write " + path.string());
}

bool autostart_enabled(const std::filesystem::path& path) {
  auto loaded = load(path);
  if (!loaded || !*loaded) return false;
  const KeyFile& file = *loaded;
  if (is_blank(string_key(file.get(), "Exec"))) return false;
  if (bool_key(file.get(), "Hidden").value_or(false)) return false;
  return bool_key(file.get(), ENABLED_KEY).value_or(true);
}

}  // namespace platform
