/*
 * Maps pages and themes to and from their names, names commands for logs, and implements
 * EventProxy. EventProxy is a handle whose state (a delivery function and a closed flag) sits in
 * one block shared through a shared_ptr and guarded by a mutex. Once close() runs, later posts are
 * dropped.
 */
#include "app_model/app_commands.h"

#include <array>
#include <mutex>
#include <utility>

namespace halvesta_agent::app_model {

namespace {

// Indexed by the enum's value, so the order must match the declarations of Page and Theme. at()
// throws std::out_of_range for a value past the end.
constexpr std::array<std::string_view, 5> PAGE_NAMES = {"overview", "mail", "activity", "model", "settings"};
constexpr std::array<std::string_view, 3> THEME_NAMES = {"system", "light", "dark"};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view page_name(Page page) { return PAGE_NAMES.at(static_cast<size_t>(page)); }

std::string_view theme_name(Theme theme) { return THEME_NAMES.at(static_cast<size_t>(theme)); }

std::optional<Theme> theme_from_name(std::string_view name) {
  for (size_t i = 0; i < THEME_NAMES.size(); ++i) {
    // A theme's value is its index here: "light" gives Theme(1).
    if (THEME_NAMES[i] == name) return static_cast<Theme>(i);
  }
  return std::nullopt;
}

// Unlike theme_from_name, anything unrecognised, including a missing setting, falls back to
// System.
Theme theme_from_setting(const std::optional<std::string>& value) {
  if (value == "dark") return Theme::Dark;
  if (value == "light") return Theme::Light;
  return Theme::System;
}

std::string describe(const AppCommand& command) {
  // One name per alternative, in AppCommand's order, because index() picks the entry.
  static constexpr std::array<std::string_view, std::variant_size_v<AppCommand>> NAMES = {
      "Navigate",      "AddExtension", "AddOutlook",       "OpenDownload", "CheckUpdates",
      "InstallUpdate", "Pair",         "CancelPairing",    "RemoveClient", "Done",
      "DismissMilestone", "Pause",     "Resume",           "SetAutostart", "SetTheme",
      "OpenConsole",   "Help",         "Quit",             "Hide",         "Ready"};
  std::string name(NAMES.at(command.index()));
  // Only the four commands that carry a payload show it in parentheses; SetAutostart with on set
  // gives "SetAutostart(on)". The generic lambda leaves the others bare.
  std::visit(Overloaded{
                 [&](const cmd::Navigate& c) { name += "(" + std::string(page_name(c.page)) + ")"; },
                 [&](const cmd::RemoveClient& c) { name += "(" + c.id + ")"; },
                 [&](const cmd::SetAutostart& c) { name += c.on ? "(on)" : "(off)"; },
                 [&](const cmd::SetTheme& c) { name += "(" + std::string(theme_name(c.theme)) + ")"; },
                 [](const auto&) {},
             },
             command);
  return name;
}

struct EventProxy::Shared {
  std::mutex mutex;
  Deliver deliver;
  // Once set it stays set. post reads it under the mutex.
  bool closed = false;
};

EventProxy::EventProxy() : shared_(std::make_shared<Shared>()) {}

EventProxy::EventProxy(Deliver deliver) : EventProxy() { shared_->deliver = std::move(deliver); }

void EventProxy::post(ShellEvent event) const {
  // Delivered outside the lock: a receiver that runs the handler at once, on
  // the loop's own thread, may post again from inside it.
  Deliver deliver;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    // A copy is taken so that close() can clear the shared function while this delivery runs.
    deliver = shared_->deliver;
  }
  if (deliver) deliver(std::move(event));
}

void EventProxy::close() const {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  // A post that copied the function before this line still delivers its event once.
  shared_->deliver = nullptr;
}

bool EventProxy::closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

}  // namespace halvesta_agent::app_model
