// `scan EML [--bundle DIR]`: one .eml file scanned offline, printed as the scan
// result JSON. Nothing is kept: there are no sender lists, cache or history.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "api/state/scan_service.h"
#include "api/state/state.h"
#include "main/commands.h"
#include "core/json.h"
#include "core/random.h"
#include "main/file_steps.h"
#include "main/message_file.h"
#include "paths/data_dir.h"

namespace halvesta_agent {
int run_scan(const cli::Scan& args) {
  auto raw = read_message_file(args.eml);
  if (!raw) return report_error(std::move(raw).error().context("read " + args.eml.string()));

  // A throw-away store for the one scan, in a folder that only this process
  // could have made; removed on every way out.
  auto scratch = ScratchDir::create("orvik-scan-");
  if (!scratch) return report_error(scratch.error());

  const auto data_dir = paths::data_dir();
  const auto dir = resolve_bundle_dir(args.bundle, std::nullopt, data_dir ? *data_dir : scratch->path());
  if (!dir) return report_error(core::Error(core::ErrorKind::NotFound, "no model bundle: pass --bundle or set HALVESTA_BUNDLE_DIR"));

  api::state::AppStateConfig config(store::StoreKey::from_bytes(core::random_bytes(store::KEY_BYTES)));
  config.data_dir = scratch->path();
  config.agent_version = std::string(AGENT_VERSION);
  config.bundle_dir = *dir;
  auto state = api::state::new_app_state(std::move(config));
  if (!state) return report_error(state.error());

  auto result = api::state::scan_without_store(**state, *raw);
  if (!result) return report_error(core::Error(core::ErrorKind::Unavailable, result.error().message()));
  std::cout << core::json::write(*result, core::json::Pretty::Yes) << "\n" << std::flush;
  // A result that never reached its reader (a full disk, a closed pipe) is no success.
  if (!std::cout) return report_error(core::Error(core::ErrorKind::Io, "write standard output"));
  return 0;
}

}  // namespace halvesta_agent
