// halvesta-agent: command line entry.
//
// Exit statuses: 0 success (and --help, --version), 1 a subcommand failed,
// 2 the command line did not parse.
#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace halvesta_agent {
namespace {
std::vector<CommandSetup>& registry() {
  static std::vector<CommandSetup> r;
  return r;
}

constexpr int EXIT_USAGE = 2;

// The order in which the help lists the subcommands; static registration
// happens in link order, which says nothing.
constexpr std::array<std::string_view, 2> DEFINITION_ORDER = {"scan", "contract"};

size_t definition_rank(const CommandSetup& setup) {
  // Defining the subcommand on a scratch command is the one way to learn its name.
  CLI::App scratch;
  setup(scratch);
  const auto subs = scratch.get_subcommands({});
  if (subs.empty()) return DEFINITION_ORDER.size();
  const auto it = std::find(DEFINITION_ORDER.begin(), DEFINITION_ORDER.end(), subs.back()->get_name());
  return static_cast<size_t>(it - DEFINITION_ORDER.begin());
}

std::vector<CommandSetup> setups_in_definition_order() {
  std::vector<std::pair<size_t, CommandSetup>> ranked;
  for (auto& setup : registry()) ranked.emplace_back(definition_rank(setup), setup);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CommandSetup> out;
  for (auto& [rank, setup] : ranked) out.push_back(std::move(setup));
  return out;
}

// The program's own help. App::help() shows the help of a parsed subcommand
// instead, which after `help` would be the help subcommand's.
std::string program_help(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// The usage line of the subcommand being parsed, else of the program.
std::string usage_line(const CLI::App& app) {
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  if (!formatter) return {};
  const auto selected = app.get_subcommands();
  if (selected.empty()) return formatter->make_usage(&app, app.get_name());
  return formatter->make_usage(selected.front(), app.get_name() + " " + selected.front()->get_name());
}

std::string failure_text(const CLI::App* app, const CLI::Error& e) {
  return std::string(e.what()) + "\n\n" + usage_line(*app) + "\nFor more information, try '--help'.\n";
}

// CLI11 checks for a missing subcommand before unmatched arguments, so an unknown
// subcommand or option on its own would only be reported as a missing subcommand.
std::optional<CLI::ExtrasError> unknown_argument(const CLI::App& app) {
  if (!app.get_subcommands().empty()) return std::nullopt;
  const auto rest = app.remaining();
  if (rest.empty()) return std::nullopt;
  if (rest.front().starts_with("-")) return CLI::ExtrasError(rest);
  return CLI::ExtrasError("unrecognized subcommand '" + rest.front() + "'", CLI::ExitCodes::ExtrasError);
}
}  // namespace

RegisterCommand::RegisterCommand(CommandSetup setup) { registry().push_back(std::move(setup)); }

int report_error(const core::Error& error) {
  std::cerr << "Error: " << error.message() << "\n";
  return 1;
}

}  // namespace halvesta_agent

int main(int argc, char** argv) {
  using namespace halvesta_agent;
  CLI::App app{"Halvesta local detection agent", "halvesta-agent"};
  app.set_version_flag("-V,--version", "halvesta-agent " + std::string(AGENT_VERSION));
  // Subcommands created after this inherit it: an option given twice is an error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.require_subcommand(1, 1);
  app.failure_message(failure_text);
  std::vector<std::pair<CLI::App*, std::function<int()>>> runs;
  for (auto& setup : setups_in_definition_order()) {
    size_t before = app.get_subcommands({}).size();
    auto run = setup(app);
    auto subs = app.get_subcommands({});
    if (subs.size() > before) runs.emplace_back(subs.back(), std::move(run));
  }
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  help->add_option("SUBCOMMAND", help_topic)->type_name("SUBCOMMAND");

  if (argc <= 1) {
    std::cerr << program_help(app);
    return EXIT_USAGE;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here too, with a success code.
    if (e.get_exit_code() != 0)
      if (auto unknown = unknown_argument(app)) return app.exit(*unknown) == 0 ? 0 : EXIT_USAGE;
    return app.exit(e) == 0 ? 0 : EXIT_USAGE;
  }
  if (help->parsed()) {
    if (help_topic.empty()) {
      std::cout << program_help(app);
      return 0;
    }
    for (CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_topic) {
        std::cout << sub->help(app.get_name());
        return 0;
      }
    }
    std::cerr << "error: unrecognized subcommand '" << help_topic << "'\n\n"
              << usage_line(app) << "\nFor more information, try '--help'.\n";
    return EXIT_USAGE;
  }
  for (auto& [sub, run] : runs)
    if (sub->parsed()) return run();
  std::cerr << program_help(app);
  return EXIT_USAGE;
}
