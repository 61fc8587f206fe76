// `pair-code`: arms a six-digit pairing code for the agent of a data folder.
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "core/json.h"
#include "core/random.h"
#include "paths/data_dir.h"
#include "paths/discovery.h"

namespace halvesta_agent {

std::string pairing_sentence(std::string_view code, uint16_t port) {
  return "Pairing code " + std::string(code) + " on port " + std::to_string(port) + " (valid 2 minutes)";
}

core::Result<void> run_pair_code(const cli::PairCode& args) {
  auto found = data_dir_or_default(args.data_dir);
  if (!found) return std::move(found).error();
  const std::filesystem::path data_dir = *found;
  const auto running = paths::read_agent_json(data_dir);
  std::optional<uint16_t> port = running ? std::optional<uint16_t>(running->port) : paths::read_port(data_dir);
  if (!port)
    return core::Error(core::ErrorKind::NotFound,
                       "no port to pair on: the agent has not been started on this computer yet; run "
                       "`halvesta-agent serve` first");
  // The code is kept in the store, which this build does not have yet.
  return core::Error(core::ErrorKind::Unsupported, "the store is not built in yet");
}

}  // namespace halvesta_agent
