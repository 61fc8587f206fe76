// `serve`: the long-running agent.
#include "commands.h"

namespace halvesta_agent {

core::Result<void> run_serve(const cli::Serve& args) {
  return core::Error(core::ErrorKind::Unsupported, "serve is not built in yet");
}

}  // namespace halvesta_agent
