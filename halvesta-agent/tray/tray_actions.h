#pragma once
// The shell's reach outside itself: web addresses open in the user's browser
// through xdg-open (an argument vector, never a shell), and return at once.
// The message dialogs that stand in for the app window are the desktop
// module's (tray/desktop_module.h).
#include <string>

namespace halvesta_agent::tray {

// Failures are logged ("open {}: {}").
void open_url(const std::string& address);

}  // namespace halvesta_agent::tray
