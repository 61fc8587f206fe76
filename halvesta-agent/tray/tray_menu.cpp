/*
 * Turns the agent's state into what the tray shows. It provides ids for the five menu items and
 * lookups back from an id or a label, the labels in menu order, and the pause item's label and
 * enabled rule. It also works out the icon state with its light-theme flag, and the texts of the
 * pairing and status dialogs. The shell builds menu entries from labels and maps clicks back
 * through ids, so both lookups must stay in step with the enum.
 */
#include "tray/tray_menu.h"


#include "app_model/app_view_builder.h"
#include "platform/desktop/color_scheme.h"

namespace halvesta_agent::tray {
namespace {

// Gives an empty string both for a null view and for a key the view lacks, so the dialog text
// below needs no checks.
std::string field(const app_model::View* view, const std::string& key) {
  if (view == nullptr) return {};
  const auto it = view->fields.find(key);
  return it == view->fields.end() ? std::string() : it->second;
}

}  // namespace

// The pause item's id is "pause" whether it reads Pause or Resume, since an id names the item and
// not its current label.
std::string_view menu_item_id(MenuItem item) {
  switch (item) {
    case MenuItem::Open: return "open";
    case MenuItem::PauseResume: return "pause";
    case MenuItem::Pair: return "pair";
    case MenuItem::Console: return "console";
    case MenuItem::Quit: return "quit";
  }
  // Reached only for a value outside the five enumerators, which falls back to the open item's id.
  return "open";
}

// Scans all five items through menu_item_id, so the two stay inverse; any other id, an empty one
// included, yields none.
std::optional<MenuItem> menu_item_from_id(std::string_view id) {
  for (const MenuItem item : {MenuItem::Open, MenuItem::PauseResume, MenuItem::Pair, MenuItem::Console, MenuItem::Quit})
    if (menu_item_id(item) == id) return item;
  return std::nullopt;
}

// Paused with no console, this gives four labels: "Open Halvesta", "Resume", "Pair a mail client",
// "Quit Halvesta"; the console entry adds a fifth before Quit.
std::vector<std::string> menu_labels(bool paused, bool console_present) {
  std::vector<std::string> labels{std::string(LABEL_OPEN), std::string(pause_item_label(paused)),
                                  std::string(LABEL_PAIR)};
  if (console_present) labels.emplace_back(LABEL_CONSOLE);
  labels.emplace_back(LABEL_QUIT);
  return labels;
}

// Both LABEL_PAUSE and LABEL_RESUME reach the last return, so the pause item is found whichever
// label it shows.
MenuItem menu_item_for_label(std::string_view label) {
  if (label == LABEL_PAIR) return MenuItem::Pair;
  if (label == LABEL_CONSOLE) return MenuItem::Console;
  if (label == LABEL_OPEN) return MenuItem::Open;
  if (label == LABEL_QUIT) return MenuItem::Quit;
  return MenuItem::PauseResume;
}

std::string_view pause_item_label(bool paused) { return paused ? LABEL_RESUME : LABEL_PAUSE; }

// Staying enabled while paused lets the user resume even when no model is loaded.
bool pause_item_enabled(bool model_loaded, bool paused) { return model_loaded || paused; }

std::string_view icon_state_name(TrayIconState state) {
  switch (state) {
    case TrayIconState::Normal: return "normal";
    case TrayIconState::Paused: return "paused";
    case TrayIconState::Attention: return "attention";
  }
  return "normal";
}

// A pairing code or a missing model outranks paused, so a paused agent without a model shows
// Attention.
TrayIconState icon_state(bool pairing_on_display, bool model_loaded, bool paused) {
  if (pairing_on_display || !model_loaded) return TrayIconState::Attention;
  if (paused) return TrayIconState::Paused;
  return TrayIconState::Normal;
}

// The second member inverts the desktop's dark preference, so true means light images.
std::pair<TrayIconState, bool> tray_icon_state(api::state::AppState& state, bool pairing_on_display) {
  return {icon_state(pairing_on_display, api::state::model_loaded(state), api::state::is_paused(state)),
          !platform::desktop_prefers_dark()};
}

core::Error tray_error(std::string_view cause) { return core::Error(core::ErrorKind::Unavailable, "tray: " + std::string(cause)); }

DialogText pairing_dialog_text(std::string_view code, uint16_t port) {
  // The sentence follows MINUTES: with 2 it reads "valid for 2 minutes.", and a port of 8123 gives
  // "Port 8123.".
  constexpr unsigned MINUTES = 2;
  std::string text = "Enter this code in the Halvesta add-in or extension:\n\n";
  text += app_model::grouped_pairing_code(code);
  text += "\n\nPort " + std::to_string(port) + ". The code is valid for " + std::to_string(MINUTES) + " minute" +
          (MINUTES == 1 ? "" : "s") + ".";
  return {std::move(text), "Halvesta: pair a mail client"};
}

// A missing field leaves its slot empty rather than dropping the line, so the layout is the same
// with a null view.
DialogText status_dialog_text(const app_model::View* view, std::string_view download_page) {
  std::string text = field(view, "status");
  text += ".\n\nChecked today: " + field(view, "checked");
  text += ". Flagged today: " + field(view, "flagged");
  text += ".\n\nWebmail extension: " + field(view, "extension-status");
  text += ".\nOutlook add-in: " + field(view, "outlook-status");
  text += ".\n\nTo add Halvesta to your browser or to Outlook, open " + std::string(download_page);
  text += ". To pair a mail client, use \"" + std::string(LABEL_PAIR) + "\" in the menu of the Halvesta icon";
  // There is no clock beside the icon on every desktop: the panel is where it is.
  text += " in the panel.";
  return {std::move(text), "Halvesta"};
}

}  // namespace halvesta_agent::tray
