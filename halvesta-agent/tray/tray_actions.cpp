/*
 * Hands the address to a detached xdg-open; a failed start is only logged on the tray logger.
 */
#include "tray/tray_actions.h"

#include "main/logging.h"
#include "platform/spawn.h"

namespace halvesta_agent::tray {

void open_url(const std::string& address) {
  if (auto started = platform::spawn_detached("xdg-open", {address}); !started)
    logging::logger("halvesta_agent::tray")->warn("open {}: {}", address, started.error().message());
}

}  // namespace halvesta_agent::tray
