#pragma once
// The shell's reach outside itself: web addresses open in the user's browser
// through xdg-open (an argument vector, never a shell), and message dialogs
// that stand in for the app window. Both return at once.
#include <string>

namespace halvesta_agent::tray {

// Failures are logged ("open {}: {}").
void open_url(const std::string& address);

// A non-modal information dialog on the UI thread; the loop never waits for it.
void show_dialog(const std::string& text, const std::string& caption);

}  // namespace halvesta_agent::tray
