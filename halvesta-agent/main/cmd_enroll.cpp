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

core::Result<void> run_enroll(const cli::Enroll& args) {
  auto token = enrolment_token(args.token, std::cin);
  if (!token) return std::move(token).error();
  auto found = data_dir_or_default(args.data_dir);
  if (!found) return std::move(found).error();
  const std::filesystem::path data_dir = *found;
  if (auto made = make_dirs(data_dir, 0700); !made)
    return std::move(made).error().context("create " + core::display_path(data_dir));
  auto opened = open_agent_store(data_dir);
  if (!opened) return std::move(opened).error();
  auto enrolment = report::enroll(args.console, *token, api::state::host_name().hostname, "linux", AGENT_VERSION,
                                  report::ENROLL_TIMEOUT_SECS);
  if (!enrolment) return core::Error(core::ErrorKind::Unavailable, report::console_error_text(enrolment.error()));
  if (auto saved = api::console::save_enrolment(**opened, *enrolment); !saved) return saved;
  std::cout << "Enrolled with " << enrolment->url << " as device " << enrolment->device_id << " in group "
            << enrolment->group << ". Restart the agent to start syncing.\n";
  return check_stdout();
}

}  // namespace halvesta_agent
