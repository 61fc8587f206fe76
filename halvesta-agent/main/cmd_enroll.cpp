// `enroll`: enrols this computer with a company console.
#include <iostream>

#include "main/agent_store.h"
#include "api/console/console_settings.h"
#include "api/state/status.h"
#include "main/commands.h"
#include "core/os_text.h"
#include "main/enroll_token.h"
#include "main/file_steps.h"

namespace halvesta_agent {

// The token is read first (standard input when `-`), then the data folder is created owner-only
// and the store opened, all before the console call, so a local failure stops the command before
// the token is sent. The platform is always reported as "linux", and a console failure becomes an
// Unavailable error carrying the console's text.
core::Result<void> run_enroll(const cli::Enroll& args) {
  auto token = HALVESTA_TRY(enrolment_token(args.token, std::cin));
  auto found = HALVESTA_TRY(data_dir_or_default(args.data_dir));
  const std::filesystem::path data_dir = found;
  HALVESTA_TRY(make_dirs(data_dir, 0700), "create " + core::display_path(data_dir));
  auto opened = HALVESTA_TRY(open_agent_store(data_dir));
  auto enrolment = report::enroll(args.console, token, api::state::host_name().hostname, "linux", AGENT_VERSION,
                                  report::ENROLL_TIMEOUT_SECS);
  if (!enrolment) return core::Error(core::ErrorKind::Unavailable, report::console_error_text(enrolment.error()));
  HALVESTA_TRY(api::console::save_enrolment(*opened, *enrolment));
  std::cout << "Enrolled with " << enrolment->url << " as device " << enrolment->device_id << " in group "
            << enrolment->group << ". Restart the agent to start syncing.\n";
  // A failed write of the confirmation turns into an error rather than success.
  return check_stdout();
}

}  // namespace halvesta_agent
