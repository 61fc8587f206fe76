#pragma once
// What the user sees of the agent outside the app window, as plain rules: the
// tray menu's labels and items, the icon's state, the console's address, and
// the texts of the dialogs that stand in for the window when it cannot open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/state/state.h"
#include "app_model/app_tray_status.h"
#include "app_model/app_view.h"
#include "core/error.h"

namespace halvesta_agent::tray {

inline constexpr std::string_view LABEL_OPEN = "Open Halvesta";
inline constexpr std::string_view LABEL_PAUSE = "Pause for 1 hour";
inline constexpr std::string_view LABEL_RESUME = "Resume";
inline constexpr std::string_view LABEL_PAIR = "Pair a mail client";
inline constexpr std::string_view LABEL_CONSOLE = "Open company console";
inline constexpr std::string_view LABEL_QUIT = "Quit Halvesta";

// The five items of the menu; the text form is the id a menu click carries.
enum class MenuItem { Open, PauseResume, Pair, Console, Quit };
std::string_view menu_item_id(MenuItem item);
std::optional<MenuItem> menu_item_from_id(std::string_view id);

// The labels in menu order (the separator before "Quit Halvesta" is not a label).
std::vector<std::string> menu_labels(bool paused, bool console_present);
// "Pair a mail client", "Open company console", "Open Halvesta" and "Quit
// Halvesta" name their items; every other label is the pause item.
MenuItem menu_item_for_label(std::string_view label);

// The pause item: its label, and enabled while a model is loaded or while paused.
std::string_view pause_item_label(bool paused);
bool pause_item_enabled(bool model_loaded, bool paused);

using app_model::console_url;

enum class TrayIconState { Normal, Paused, Attention };
// "normal", "paused", "attention": the first part of the icon names.
std::string_view icon_state_name(TrayIconState state);
// Attention with a pairing code on display or without a model; otherwise
// paused while paused; otherwise normal.
TrayIconState icon_state(bool pairing_on_display, bool model_loaded, bool paused);
// The state of the agent, and whether the desktop uses a light theme.
std::pair<TrayIconState, bool> tray_icon_state(api::state::AppState& state, bool pairing_on_display);

// "tray: " + cause.
core::Error tray_error(std::string_view cause);

struct DialogText {
  std::string text;
  std::string caption;
  bool operator==(const DialogText&) const = default;
};
DialogText pairing_dialog_text(std::string_view code, uint16_t port);
// The window's stand-in: the status, today's counts, the mail clients and
// where to get them, from the fields of the last view (empty when missing).
DialogText status_dialog_text(const app_model::View* view, std::string_view download_page);

}  // namespace halvesta_agent::tray
