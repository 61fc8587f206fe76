// halvesta-agent: command line entry.
#include <iostream>
#include <vector>

#include "commands.h"

namespace halvesta_agent {
namespace {
std::vector<CommandSetup>& registry() {
  static std::vector<CommandSetup> r;
  return r;
}
}  // namespace

RegisterCommand::RegisterCommand(CommandSetup setup) { registry().push_back(std::move(setup)); }

}  // namespace halvesta_agent

int main(int argc, char** argv) {
  using namespace halvesta_agent;
  CLI::App app{"Halvesta agent: scans e-mail for phishing on this computer", "halvesta-agent"};
  app.set_version_flag("--version", std::string("halvesta-agent ") + HALVESTA_VERSION);
  app.require_subcommand(0, 1);
  std::vector<std::pair<CLI::App*, std::function<int()>>> runs;
  for (auto& setup : registry()) {
    size_t before = app.get_subcommands({}).size();
    auto run = setup(app);
    auto subs = app.get_subcommands({});
    if (subs.size() > before) runs.emplace_back(subs.back(), std::move(run));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  for (auto& [sub, run] : runs)
    if (sub->parsed()) return run();
  std::cerr << app.help();
  return 2;
}
