/*
 * Starts the agent: parses the command line, moves the earlier product's data folder when the
 * chosen subcommand works on the default folder, sets up logging under the default folder, reports
 * the move, re-points browser registrations after a real move, then runs the subcommand. The move
 * happens before logging is set up, so its result is held and only logged once the logger exists.
 * Subcommands that return a Result become exit status 0, or 1 through report_error.
 */
#include "main/entry.h"

#include <iostream>
#include <type_traits>

#include "main/commands.h"
#include "core/os_text.h"
#include "main/logging.h"
#include "paths/data_dir.h"
#include "register/register.h"

namespace halvesta_agent {
namespace {

namespace fs = std::filesystem;

// The subcommands that may move the earlier product's data folder: those that
// work on the default folder.
bool moves_data_dir(const cli::Cli& cli) {
  // An explicit --data-dir or --manifest-dir means the default folder is not used, so only an
  // unset option asks for a move; every other subcommand never moves it.
  return std::visit(
      [](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::Serve> || std::is_same_v<T, cli::PairCode> ||
                      std::is_same_v<T, cli::Enroll>)
          return !c.data_dir;
        else if constexpr (std::is_same_v<T, cli::RegisterNativeHosts> ||
                           std::is_same_v<T, cli::MigrateNativeHosts> ||
                           std::is_same_v<T, cli::UnregisterNativeHosts>)
          return !c.manifest_dir;
        else
          return false;
      },
      cli);
}

// Every outcome, including no data folder at all, is only logged; none of them stops start-up.
void report_move(const core::Result<std::pair<fs::path, paths::MigrationOutcome>>& result) {
  auto log = logging::logger("halvesta_agent");
  if (!result) {
    log->warn("no data folder: {}", result.error().message());
    return;
  }
  const auto& [dir, outcome] = *result;
  const std::string shown = core::display_path(dir);
  switch (outcome.kind) {
    case paths::MigrationOutcome::Kind::NothingToMove: break;
    case paths::MigrationOutcome::Kind::Moved: log->info("moved the Orvik data folder to {}", shown); break;
    case paths::MigrationOutcome::Kind::NewInUse:
      log->warn("both the Orvik and the Halvesta data folders hold data; using {} and leaving the other", shown);
      break;
    case paths::MigrationOutcome::Kind::Failed:
      log->warn("could not move the Orvik data folder ({}); using {} until the next start", outcome.message, shown);
      break;
  }
}

// After a move, browser links into the old folder point at nothing: re-make them.
void repoint_after_move(const fs::path& data_dir) {
  auto dirs = paths::default_dirs();
  if (!dirs) return;
  auto log = logging::logger("halvesta_agent");
  // Registrations found under the moved folder's native-hosts subfolder are rewritten from the old
  // folder path to the new one; a failure to locate or rewrite them is warned about and start-up
  // goes on.
  auto locations = registration::native_host_locations(data_dir / "native-hosts");
  core::Result<size_t> count = locations ? registration::repoint_registrations(*locations, dirs->old_dir, dirs->new_dir)
                                         : core::Result<size_t>(std::move(locations).error());
  if (!count) {
    log->warn("could not repoint the native host registrations: {}", count.error().message());
    return;
  }
  if (*count > 0) log->info("pointed {} native host registrations at the moved folder", *count);
}

// Scan and contract return their own exit status; every other subcommand returns a Result that
// exit_status turns into 0 or 1.
int dispatch(const cli::Cli& cli) {
  return std::visit(
      [](const auto& c) -> int {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::Scan>) return run_scan(c);
        else if constexpr (std::is_same_v<T, cli::Contract>) return run_contract(c);
        else if constexpr (std::is_same_v<T, cli::Serve>) return exit_status(run_serve(c));
        else if constexpr (std::is_same_v<T, cli::PairCode>) return exit_status(run_pair_code(c));
        else if constexpr (std::is_same_v<T, cli::Enroll>) return exit_status(run_enroll(c));
        else if constexpr (std::is_same_v<T, cli::RegisterNativeHosts>) return exit_status(run_register_native_hosts(c));
        else if constexpr (std::is_same_v<T, cli::MigrateNativeHosts>) return exit_status(run_migrate_native_hosts(c));
        else if constexpr (std::is_same_v<T, cli::UnregisterNativeHosts>)
          return exit_status(run_unregister_native_hosts(c));
        else return exit_status(run_native_host_manifest(c));
      },
      cli);
}

}  // namespace

int report_error(const core::Error& error) {
  std::cerr << "Error: " << error.message() << "\n";
  return 1;
}

int exit_status(const core::Result<void>& result) { return result ? 0 : report_error(result.error()); }

core::Result<void> check_stdout() {
  std::cout.flush();
  if (!std::cout) return core::Error(core::ErrorKind::Io, "write standard output");
  return core::ok();
}

core::Result<fs::path> data_dir_or_default(const std::optional<fs::path>& data_dir) {
  auto dir = data_dir ? core::Result<fs::path>(*data_dir) : paths::data_dir();
  // An empty name (HALVESTA_DATA_DIR="") is the working folder, as a relative
  // path would be; "." lets it be created and joined like any other folder.
  if (dir && dir->empty()) return fs::path(".");
  return dir;
}

int run_main(const std::vector<std::string>& args) {
  auto parsed = cli::parse(args, std::cout, std::cerr);
  // An int here means the parser already finished the job (help, version or a line that did not
  // parse) and is the exit status.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const cli::Cli& cli = std::get<cli::Cli>(parsed);

  std::optional<core::Result<std::pair<fs::path, paths::MigrationOutcome>>> moved;
  // paths::data_dir() below is read after this call, so the log folder follows the moved location.
  if (moves_data_dir(cli)) moved = paths::data_dir_migrating();

  // The log file lives under the default folder, never under --data-dir.
  auto default_dir = paths::data_dir();
  logging::setup(default_dir ? std::optional<fs::path>(*default_dir / "logs") : std::nullopt);

  if (moved) {
    report_move(*moved);
    // Re-pointing follows only an actual move, not NothingToMove, NewInUse or Failed.
    if (*moved && (*moved)->second.kind == paths::MigrationOutcome::Kind::Moved) repoint_after_move((*moved)->first);
  }
  return dispatch(cli);
}

}  // namespace halvesta_agent
