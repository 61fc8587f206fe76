#pragma once
// The agent's command line: one record per subcommand, and the parse that
// yields one of them or the exit status of a help, version or usage outcome.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "policy/policy.h"
#include "register/register.h"

namespace halvesta_agent::cli {

using Path = std::filesystem::path;

struct Serve {
  std::optional<Path> data_dir;
  std::optional<Path> bundle;
  std::optional<Path> shipped_bundle;
  std::optional<Path> policy;
  std::optional<policy::TransportMode> transport;
  uint16_t port = 0;
  bool no_tray = false;
  bool window = false;
  bool first_run = false;
};

struct Scan {
  Path eml;
  std::optional<Path> bundle;
};

struct Contract {
  Path eml;
  bool first_contact = false;
  bool name_seen_other_domain = false;
  uint32_t prior = 0;
};

struct PairCode {
  std::optional<Path> data_dir;
  bool json = false;
};

struct RegisterNativeHosts {
  std::string host_path;
  std::optional<std::string> chrome_extension_id;
  std::optional<std::string> edge_extension_id;
  bool firefox = false;
  std::optional<std::string> firefox_extension_id;
  std::optional<Path> manifest_dir;
};

struct MigrateNativeHosts {
  std::string host_path;
  std::optional<Path> manifest_dir;
};

struct UnregisterNativeHosts {
  std::optional<Path> manifest_dir;
};

struct Enroll {
  std::string console;
  std::string token;
  std::optional<Path> data_dir;
};

struct NativeHostManifest {
  registration::Browser browser = registration::Browser::Chrome;
  std::optional<std::string> extension_id;
  std::string host_path;
  Path out;
};

using Cli = std::variant<Serve, Scan, Contract, PairCode, RegisterNativeHosts, MigrateNativeHosts,
                         UnregisterNativeHosts, Enroll, NativeHostManifest>;

inline constexpr int EXIT_USAGE = 2;

// A parsed command line, or the exit status after help, version or a usage
// error was written to `out` or `err`.
using ParseOutcome = std::variant<Cli, int>;

// `args` without the program's own path.
ParseOutcome parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace halvesta_agent::cli
