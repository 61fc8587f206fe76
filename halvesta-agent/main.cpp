// halvesta-agent: command line entry.
#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"Halvesta agent: scans e-mail for phishing on this computer", "halvesta-agent"};
  app.set_version_flag("--version", std::string("halvesta-agent ") + HALVESTA_VERSION);
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    std::cerr << app.help();
    return 2;
  }
  return 0;
}
