#pragma once
// The shell's vocabulary: the events its loop receives (`ShellEvent`), the
// commands a page action or a tray menu item asks for (`AppCommand`), and the
// two small payloads `Page` and `Theme`. The posting sides (page messages, the
// tray, the show-request thread, the update tasks) and the loop share these.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update/release.h"

namespace halvesta_agent::app_model {

enum class Page { Overview, Mail, Activity, Model, Settings };
enum class Theme { System, Light, Dark };

// "overview", "mail", "activity", "model", "settings".
std::string_view page_name(Page page);
// "system", "light", "dark": the values of the setting "ui.theme" and of the page's theme select.
std::string_view theme_name(Theme theme);
// Exactly one of the three words; anything else is none.
std::optional<Theme> theme_from_name(std::string_view name);
// The stored setting: "dark" and "light" choose; a missing or other value is system.
Theme theme_from_setting(const std::optional<std::string>& value);

inline constexpr std::string_view THEME_SETTING = "ui.theme";

namespace cmd {
struct Navigate {
  Page page = Page::Overview;
  bool operator==(const Navigate&) const = default;
};
struct AddExtension {
  bool operator==(const AddExtension&) const = default;
};
struct AddOutlook {
  bool operator==(const AddOutlook&) const = default;
};
struct OpenDownload {
  bool operator==(const OpenDownload&) const = default;
};
struct CheckUpdates {
  bool operator==(const CheckUpdates&) const = default;
};
struct InstallUpdate {
  bool operator==(const InstallUpdate&) const = default;
};
struct Pair {
  bool operator==(const Pair&) const = default;
};
struct CancelPairing {
  bool operator==(const CancelPairing&) const = default;
};
struct RemoveClient {
  std::string id;  // never empty
  bool operator==(const RemoveClient&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct DismissMilestone {
  bool operator==(const DismissMilestone&) const = default;
};
struct Pause {
  bool operator==(const Pause&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct SetAutostart {
  bool on = false;
  bool operator==(const SetAutostart&) const = default;
};
struct SetTheme {
  Theme theme = Theme::System;
  bool operator==(const SetTheme&) const = default;
};
struct OpenConsole {
  bool operator==(const OpenConsole&) const = default;
};
struct Help {
  bool operator==(const Help&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
struct Hide {
  bool operator==(const Hide&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
}  // namespace cmd

using AppCommand =
    std::variant<cmd::Navigate, cmd::AddExtension, cmd::AddOutlook, cmd::OpenDownload, cmd::CheckUpdates,
                 cmd::InstallUpdate, cmd::Pair, cmd::CancelPairing, cmd::RemoveClient, cmd::Done,
                 cmd::DismissMilestone, cmd::Pause, cmd::Resume, cmd::SetAutostart, cmd::SetTheme, cmd::OpenConsole,
                 cmd::Help, cmd::Quit, cmd::Hide, cmd::Ready>;

// A short text for logs and test messages: "Navigate(mail)", "RemoveClient(abc)", "Quit".
std::string describe(const AppCommand& command);

namespace event {
struct Menu {
  std::string id;  // the clicked menu item's identifier
};
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
struct TrayIcon {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};
struct App {
  AppCommand command;
};
struct ShowWindow {};
struct Update {
  std::variant<update::release::UpdateCheckOutcome, update::release::UpdateDownloadOutcome> result;
};
}  // namespace event

using ShellEvent = std::variant<event::Menu, event::TrayIcon, event::App, event::ShowWindow, event::Update>;

// Hands events to the shell's loop from any thread. The loop closes the proxy
// when it ends; from then on, and for a proxy without a receiver, events are
// dropped without a word to the posting side. Copies share one receiver. The
// receiver runs on the posting thread, outside the proxy's lock, so an event
// that raced with close() may still reach it: it must queue, not assume a
// running loop.
class EventProxy {
 public:
  using Deliver = std::function<void(ShellEvent)>;

  EventProxy();
  explicit EventProxy(Deliver deliver);

  void post(ShellEvent event) const;
  void close() const;
  bool closed() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvesta_agent::app_model
