// `serve`: the long-running agent. One agent per data folder (agent.lock);
// headless it serves until SIGINT or SIGTERM and then stops gracefully.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "main/agent_store.h"
#include "api/state/pairing.h"
#include "api/console/link.h"
#include "api/transport/ports.h"
#include "api/routes/routes.h"
#include "api/transport/runtime.h"
#include "api/transport/listener.h"
#include "api/state/state.h"
#include "app_model/app_time.h"
#include "main/commands.h"
#include "core/files.h"
#include "core/os_text.h"
#include "main/file_steps.h"
#include "main/logging.h"
#include "paths/discovery.h"
#include "paths/secure_data_dir.h"
#include "paths/show_event.h"
#include "platform/open_files.h"
#include "platform/stop_signal.h"
#include "platform/unique_fd.h"
#include "policy/policy_file.h"
#include "serve/agent_stop.h"
#include "store/store.h"
#include "tray/tray_shell.h"

namespace halvesta_agent {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::chrono::seconds SHOW_WINDOW_LIMIT{5};

// The data folder's check names the files that these modules write.
static_assert(paths::STORE_FILE == store::STORE_FILE_NAME);
static_assert(paths::NATIVE_HOST_TOKEN == api::state::NATIVE_HOST_TOKEN_FILE);

std::shared_ptr<spdlog::logger> log() { return logging::logger("halvesta_agent"); }

// The lock file's descriptor while this process holds it; none when another
// agent of the folder does.
core::Result<std::optional<UniqueFd>> take_lock(const fs::path& data_dir) {
  const fs::path path = data_dir / paths::AGENT_LOCK;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return core::system_error(errno).context("open " + core::display_path(path));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return core::system_error(errno).context("lock " + core::display_path(path));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

core::Result<void> second_start(const cli::Serve& args, const fs::path& data_dir) {
  const auto running = paths::read_agent_json(data_dir);
  const std::string message = "halvesta-agent is already running for " + core::display_path(data_dir) +
                              (running ? " on port " + std::to_string(running->port) : "") + "; exiting";
  log()->info("{}", message);
  std::cout << message << "\n" << std::flush;
  if (args.window) {
    auto shown = paths::signal_show_event(data_dir, SHOW_WINDOW_LIMIT);
    if (!shown) {
      log()->warn("could not ask the running agent to show its window: {}", shown.error().message());
    } else if (!*shown) {
      log()->warn("the running agent has no window to show (started with --no-tray, or without the tray)");
    } else {
      log()->info("asked the running agent to show its window");
      // The first-run marker: the window was shown, so later starts stay in the tray.
      if (args.first_run) std::ignore = core::write_file_in_place(data_dir / "first-run-done", "", fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  return core::ok();
}

core::Result<policy::Policy> load_serve_policy(const cli::Serve& args, const fs::path& data_dir,
                                               bool folder_policy_trusted) {
  if (!args.policy && !folder_policy_trusted) return policy::Policy{};
  const fs::path file = args.policy ? *args.policy : data_dir / paths::POLICY_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return policy::Policy{};
  return policy::load_policy(file);
}

}  // namespace

core::Result<void> run_serve(const cli::Serve& args) {
  // From here on SIGINT and SIGTERM stop the agent gracefully; one that arrives
  // during start-up is kept for the wait below.
  if (!platform::stop_signal::arm()) return core::Error(core::ErrorKind::Io, "the stop signals cannot be watched");
  // Every connection holds a descriptor: the server's cap must fit the limit.
  const auto open_file_limit = platform::raise_open_file_limit();

  // 1. Data folder.
  auto found = HALVESTA_TRY(data_dir_or_default(args.data_dir));
  const fs::path data_dir = found;
  HALVESTA_TRY(make_dirs(data_dir, 0700), "create " + core::display_path(data_dir));
  // Before anything in it is read: another user must not have been able to
  // plant or change what the agent trusts.
  const auto secured = HALVESTA_TRY(paths::secure_data_dir(data_dir));
  for (const auto& warning : secured.warnings) log()->warn("{}", warning);

  // 2. One agent per data folder.
  auto lock = HALVESTA_TRY(take_lock(data_dir));
  if (!lock) return second_start(args, data_dir);

  // 3. The show-window signal, for a second start with --window.
  std::optional<paths::ShowEvent> show_event;
  if (!args.no_tray) {
    auto created = paths::create_show_event(data_dir);
    if (created) show_event.emplace(std::move(*created));
    else log()->warn("a second start cannot show the window: {}", created.error().message());
  }

  // 4. The runtime; everything asynchronous runs on it. Its scan pool has as
  // many threads as the scan gate admits scans at once, and the gate's deadline
  // is the scan route's time-out.
  const api::routes::RouterOptions route_options;
  api::ScanGateLimits scan_limits;
  scan_limits.deadline = route_options.timeout;
  auto runtime = std::make_unique<api::transport::Runtime>(api::transport::io_threads_for_this_machine(),
                                                           scan_limits.workers);

  // 5. Policy.
  auto loaded_policy = HALVESTA_TRY(load_serve_policy(args, data_dir, !secured.policy_set_aside));

  // 6. Model bundle.
  auto bundle = resolve_bundle_dir(args.bundle, args.shipped_bundle, data_dir);
  if (!bundle) log()->warn("no model bundle found; scans will answer 503 until one is installed");

  // 7. Transport.
  const auto transport = args.transport.value_or(loaded_policy.transport);
  const std::optional<fs::path> tls_dir =
      transport == policy::TransportMode::HttpsLocalCa ? std::optional<fs::path>(paths::tls_dir(data_dir))
                                                       : std::nullopt;

  // 8. Store key.
  auto key = HALVESTA_TRY(load_store_key());

  // 9. Agent state.
  api::state::AppStateConfig config(key);
  config.scan_limits = scan_limits;
  config.policy = std::move(loaded_policy);
  config.data_dir = data_dir;
  config.agent_version = std::string(AGENT_VERSION);
  config.bundle_dir = bundle;
  std::shared_ptr<api::state::AppState> state = HALVESTA_TRY(api::state::new_app_state(std::move(config)));

  // 10. Per-day counts follow the local day.
  api::state::set_day_start(*state, &app_model::local_midnight);

  // 11. The native-messaging host's token.
  if (auto token = api::state::write_native_host_token(*state))
    log()->info("native host token written to {}", core::display_path(*token));
  else
    log()->error("native host token not written, browser extensions cannot reach the agent: {}",
                 token.error().message());

  // 12. Console link: an enrolled agent syncs with its console; a failure is
  // logged and the agent runs on without it.
  auto console_task = api::console::start(state, api::state::host_name());
  if (!console_task)
    log()->error("console link not started: {}", console_task.error().message());
  else if (*console_task)
    log()->info("console sync started");

  // 13. Server. The router keeps the state and the runtime, which outlives the
  // listener (stopped below before the runtime goes).
  api::transport::ServerLimits server_limits;
  if (open_file_limit) server_limits.max_open_connections = api::transport::connection_cap_for(*open_file_limit);
  if (server_limits.max_open_connections < api::transport::ServerLimits{}.max_open_connections)
    log()->warn("at most {} connections at once: the process may open only {} files",
                server_limits.max_open_connections, *open_file_limit);
  auto listener = HALVESTA_TRY(api::ports::start_server(*runtime, tls_dir, args.port,
                                                        api::routes::build_router(state, *runtime, route_options),
                                                        data_dir, server_limits));

  // 14. Runtime file and the listening line.
  auto agent_json =
      api::ports::write_agent_json(data_dir, AGENT_VERSION, listener.addr.port, listener.scheme);
  if (!agent_json) {
    listener.handle->graceful_stop();
    return std::move(agent_json).error();
  }
  const std::string address =
      std::string(listener.scheme) + "://" + listener.addr.ip + ":" +
      std::to_string(listener.addr.port);
  std::cout << "halvesta-agent listening on " << address << " (runtime file " << core::display_path(*agent_json)
            << ")\n"
            << std::flush;
  log()->info("listening on {}", address);

  // 15. The desktop shell takes the main thread and ends the process at Quit;
  // without a desktop to show it on, the agent runs headless. Both stop the
  // same way.
  serve::RunningAgent running{listener.handle, *agent_json, nullptr, std::move(state), std::move(runtime),
                              show_event ? &*show_event : nullptr};
  if (console_task && *console_task)
    running.console = std::make_unique<api::console::ConsoleTask>(std::move(**console_task));
  if (!args.no_tray) {
    tray::ShellOptions options{show_event ? &*show_event : nullptr, args.shipped_bundle, args.first_run,
                               args.window, platform::stop_signal::fd()};
    tray::ShellStart start{running.state, listener.addr.port,
                           [&running](const std::function<void()>& close_ui) { serve::stop_agent(running, close_ui); }};
    if (auto shell = tray::run(std::move(start), options); !shell)
      log()->warn("the desktop shell cannot start: {}; running headless", shell.error().message());
  }
  const int signo = platform::stop_signal::wait();
  log()->info("stopping on {}", signo == SIGINT ? "SIGINT" : "SIGTERM");
  serve::stop_agent(running);
  show_event.reset();
  lock.reset();
  return core::ok();
}

}  // namespace halvesta_agent
