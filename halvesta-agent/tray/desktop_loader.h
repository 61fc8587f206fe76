#pragma once
// Loads the desktop module (tray/desktop_module.h) from the program's own
// folder when the shell is to run.
#include "core/error.h"
#include "tray/desktop_module.h"

namespace halvesta_agent::tray {

// The desktop on this process's display. Errors, and the agent runs headless:
// no display in the environment, the module missing or not loading (with the
// loader's reason), or the module's own refusal.
core::Result<desktop::Desktop*> load_desktop();

}  // namespace halvesta_agent::tray
