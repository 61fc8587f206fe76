/*
 * Finds and opens the desktop module for the tray shell. load_desktop first checks the environment
 * for a display, then resolves the running program's path through /proc/self/exe and loads the
 * module file from that folder with dlopen. It looks up the entry point with dlsym and calls it
 * with a LoggingHost that lasts for the whole process and the interface version this build
 * expects. Each failure becomes an Unavailable error carrying its reason, so the caller can run
 * headless instead.
 */
#include "tray/desktop_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "core/os_text.h"
#include "main/logging.h"

namespace halvesta_agent::tray {
namespace {

namespace fs = std::filesystem;

class LoggingHost final : public desktop::DesktopHost {
 public:
  // Sends each module log line to the agent logger named by target, at the matching level; text
  // goes in as the argument to "{}", so braces inside it are never read as format fields.
  void log(desktop::LogLevel level, std::string_view target, const std::string& text) override {
    auto logger = logging::logger(std::string(target));
    switch (level) {
      case desktop::LogLevel::Debug: logger->debug("{}", text); break;
      case desktop::LogLevel::Info: logger->info("{}", text); break;
      case desktop::LogLevel::Warn: logger->warn("{}", text); break;
      case desktop::LogLevel::Error: logger->error("{}", text); break;
    }
  }
};

// True when DISPLAY or WAYLAND_DISPLAY is set and non-empty; an empty value counts the same as
// unset.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

core::Result<desktop::Desktop*> load_desktop() {
  if (!has_display()) return core::Error(core::ErrorKind::Unavailable, "no display to show the desktop shell on");
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Error(core::ErrorKind::Unavailable, "the program's own path is unknown: " + ec.message());
  const fs::path file = self.parent_path() / desktop::MODULE_FILE;
  // Local: the module's libraries (GTK, WebKitGTK) bind among themselves, not
  // to the program's symbols.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return core::Error(core::ErrorKind::Unavailable, "the desktop module " + core::display_path(file) +
                                                         " does not load: " + (why ? why : "unknown error"));
  }
  auto open = reinterpret_cast<desktop::OpenDesktop>(::dlsym(handle, desktop::ENTRY_POINT));
  if (open == nullptr)
    return core::Error(core::ErrorKind::Unavailable,
                       "the desktop module " + core::display_path(file) + " has no " + desktop::ENTRY_POINT);
  static LoggingHost host;  // the module may call it until the process ends
  std::string why;
  desktop::Desktop* opened = open(&host, desktop::INTERFACE_VERSION, &why);
  if (opened == nullptr) return core::Error(core::ErrorKind::Unavailable, why);
  return opened;
}

}  // namespace halvesta_agent::tray
