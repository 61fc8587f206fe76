/*
 * Turns the agent's argument list into one Cli record with CLI11. define_subcommands binds every
 * subcommand's options into a single Bindings value, parse runs CLI11 over the reversed arguments
 * and writes help, version and usage errors itself, and record_of then copies the bound values of
 * the one chosen subcommand into its record. Every option given twice is an error, numbers are
 * accepted in decimal only, and text options must be valid UTF-8, while paths pass through as
 * given.
 */
#include "main/cli.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "main/commands.h"
#include "core/text.h"

namespace halvesta_agent::cli {
namespace {

// What the parser fills in; turned into one Cli record afterwards.
struct Bindings {
  // The parser writes the flags and numbers of these records directly; record_of copies the chosen
  // one and adds the paths and choices bound separately below.
  Serve serve;
  Scan scan;
  Contract contract;
  PairCode pair_code;
  RegisterNativeHosts register_hosts;
  MigrateNativeHosts migrate_hosts;
  UnregisterNativeHosts unregister_hosts;
  Enroll enroll;
  NativeHostManifest manifest;
  // The raw --transport choice; it stays empty when the option is absent, which leaves
  // Serve::transport unset.
  std::string transport;
  // The --browser name, already limited to chrome, edge or firefox; browser_from maps it to the
  // enum.
  std::string browser;
  // The topic of `help SUBCOMMAND`; empty after a bare `help`.
  std::string help_topic;
  // Paths are read as text and taken as bytes.
  std::optional<std::string> serve_data_dir, serve_bundle, serve_shipped, serve_policy, scan_bundle, pair_data_dir,
      register_manifest_dir, migrate_manifest_dir, unregister_manifest_dir, enroll_data_dir;
  // Required arguments, so they are plain strings rather than optionals.
  std::string scan_eml, contract_eml, manifest_out;
};

// An absent option stays absent, so the command can apply its own default.
std::optional<Path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Path(*text);
}

// CLI11 reads integers with strtoull's base 0, so "010" would be eight and
// "0x10" sixteen, and "-1" would wrap. Numbers on this command line are
// decimal: an optional '+' and digits only.
std::string decimal_only(std::string& text) {
  // The validator runs as a transform, so the text left here is what CLI11 converts afterwards,
  // and an empty return means accepted.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return "not a decimal number: " + text;
  // Keeps at least one digit: "007" starts at index 2 and becomes "7", while "000" has no non-zero
  // digit, so npos is clamped to size-1 and it becomes "0".
  const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  // With no sign and no leading zero left, base-0 conversion reads the digits as decimal; "+012"
  // ends up as "12".
  text = std::string(digits.substr(first));
  return {};
}

// Built once and shared by every text option; the empty description adds nothing to the help text.
const CLI::Validator& unicode_text() {
  static const CLI::Validator v(
      [](std::string& text) -> std::string {
        return core::text::is_valid_utf8(text) ? std::string() : std::string("not valid Unicode text");
      },
      "");
  return v;
}

// add_flag sets its own multi-option policy; a flag given twice is still an error.
CLI::Option* flag(CLI::App* sub, const std::string& name, bool& target, const std::string& help = "") {
  return sub->add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Text options reject any value that is not valid UTF-8 before it reaches a record.
CLI::Option* text(CLI::App* sub, const std::string& name, std::string& target, const std::string& type,
                  const std::string& help = "") {
  return sub->add_option(name, target, help)->type_name(type)->check(unicode_text());
}

CLI::Option* text(CLI::App* sub, const std::string& name, std::optional<std::string>& target,
                  const std::string& type, const std::string& help = "") {
  return sub->add_option(name, target, help)->type_name(type)->check(unicode_text());
}

// Unlike text(), no Unicode check, so a path of any bytes is accepted.
CLI::Option* path(CLI::App* sub, const std::string& name, std::optional<std::string>& target,
                  const std::string& type, const std::string& help = "") {
  return sub->add_option(name, target, help)->type_name(type);
}

// Both Firefox help strings end with the default add-on id.
const std::string FIREFOX_ID_HELP_TAIL = std::string(registration::default_firefox_addon_id());

// Every option writes into `b`, so `b` has to outlive the parse; record_of reads it afterwards.
void define_subcommands(CLI::App& app, Bindings& b) {
  CLI::App* serve = app.add_subcommand("serve", "Run the loopback API server");
  path(serve, "--data-dir", b.serve_data_dir, "DATA_DIR",
       "Data directory (default: the per-user Halvesta directory, or $HALVESTA_DATA_DIR)");
  path(serve, "--bundle", b.serve_bundle, "BUNDLE",
       "Model bundle directory, used as is (default: $HALVESTA_BUNDLE_DIR, else the bundle the updater installed, "
       "else --shipped-bundle, else <data_dir>/bundle)");
  path(serve, "--shipped-bundle", b.serve_shipped, "SHIPPED_BUNDLE",
       "The bundle the installer shipped: used until the updater installs one from the console");
  path(serve, "--policy", b.serve_policy, "POLICY", "Policy JSON file (default: <data_dir>/policy.json when present)");
  // Only the two listed names pass; record_of maps each to its TransportMode.
  serve->add_option("--transport", b.transport, "Loopback transport (ADR 0004); overrides the policy's setting")
      ->type_name("TRANSPORT")
      ->check(CLI::IsMember({"http", "https-local-ca"}));
  // decimal_only rewrites the text before CLI11 converts it into the 16-bit port;
  // capture_default_str shows the default 0 in the help.
  serve
      ->add_option("--port", b.serve.port,
                   "Fixed port. Default: the port stored in <data_dir>/port by an earlier start when it is free, "
                   "else a random one. The port that ends up bound is stored")
      ->type_name("PORT")
      ->capture_default_str()
      ->transform(CLI::Validator(decimal_only, ""));
  flag(serve, "--no-tray", b.serve.no_tray, "Run headless (no tray icon)");
  flag(serve, "--window", b.serve.window,
       "Show the Halvesta window (Windows; the Start menu shortcut). When the agent already runs for this data "
       "folder, ask it to show its window and exit");
  flag(serve, "--first-run", b.serve.first_run,
       "Show the window if no first run has shown it for this data folder yet (Windows; the installer's start). "
       "Later starts stay in the tray");

  CLI::App* scan = app.add_subcommand("scan", "Scan one .eml file offline and print the explanation JSON");
  // The message path is a required positional argument.
  scan->add_option("EML", b.scan_eml)->required()->type_name("EML");
  path(scan, "--bundle", b.scan_bundle, "BUNDLE",
       "Model bundle directory (default: $HALVESTA_BUNDLE_DIR, else <data_dir>/bundle)");

  CLI::App* contract =
      app.add_subcommand("contract", "Print the contract output (views, URLs, features) for one .eml file as JSON");
  contract->add_option("EML", b.contract_eml, "Path to an RFC 822 message")->required()->type_name("EML");
  flag(contract, "--first-contact", b.contract.first_contact, "Mark the sender as never seen before (feature 52)");
  flag(contract, "--name-seen-other-domain", b.contract.name_seen_other_domain,
       "Mark the display name as previously seen with another domain (feature 53)");
  // Same decimal-only rule as --port, converted into the 32-bit count.
  contract->add_option("--prior", b.contract.prior, "Number of prior messages from this sender (feature 54)")
      ->type_name("PRIOR")
      ->capture_default_str()
      ->transform(CLI::Validator(decimal_only, ""));

  CLI::App* pair = app.add_subcommand(
      "pair-code",
      "Arm a six-digit pairing code (valid two minutes) for the running agent and print it with the port to pair on");
  path(pair, "--data-dir", b.pair_data_dir, "DATA_DIR");
  flag(pair, "--json", b.pair_code.json, R"(Print {"code":...,"port":...,"expires_unix":...} instead of a sentence)");

  CLI::App* reg = app.add_subcommand(
      "register-native-hosts",
      "Register the native messaging host (`com.halvesta.agent`) for this user's browsers: writes the manifests "
      "where each browser looks and, on Windows, the registry values. Installers run this; "
      "`unregister-native-hosts` undoes it");
  text(reg, "--host-path", b.register_hosts.host_path, "HOST_PATH", "Where the halvesta-nm-host binary is installed")
      ->required();
  text(reg, "--chrome-extension-id", b.register_hosts.chrome_extension_id, "CHROME_EXTENSION_ID",
       "The webmail extension's id in Chrome (32 characters a to p)");
  text(reg, "--edge-extension-id", b.register_hosts.edge_extension_id, "EDGE_EXTENSION_ID",
       "The extension's id in Edge");
  flag(reg, "--firefox", b.register_hosts.firefox, "Register for Firefox too");
  text(reg, "--firefox-extension-id", b.register_hosts.firefox_extension_id, "FIREFOX_EXTENSION_ID",
       "Replaces the default Firefox add-on id (" + FIREFOX_ID_HELP_TAIL + ")");
  path(reg, "--manifest-dir", b.register_manifest_dir, "MANIFEST_DIR",
       "Windows: where to write the manifests (default: <data_dir>/native-hosts)");

  CLI::App* migrate = app.add_subcommand(
      "migrate-native-hosts",
      "After an upgrade from Orvik: register `host_path` as `com.halvesta.agent` for every browser that had "
      "`com.orvik.agent`, with the same extension id, and remove the old registration. Does nothing on a new "
      "install. Installers run this");
  text(migrate, "--host-path", b.migrate_hosts.host_path, "HOST_PATH",
       "Where the halvesta-nm-host binary is installed")
      ->required();
  path(migrate, "--manifest-dir", b.migrate_manifest_dir, "MANIFEST_DIR",
       "Windows: where the manifests are (default: <data_dir>/native-hosts)");

  CLI::App* unreg = app.add_subcommand("unregister-native-hosts", "Remove what `register-native-hosts` wrote");
  path(unreg, "--manifest-dir", b.unregister_manifest_dir, "MANIFEST_DIR");

  CLI::App* enroll = app.add_subcommand(
      "enroll",
      "Enrol this computer with the company console (the administrator gives the URL and a one-time token). The "
      "running agent picks the enrolment up at its next start");
  text(enroll, "--console", b.enroll.console, "CONSOLE", "The console's https:// address")->required();
  text(enroll, "--token", b.enroll.token, "TOKEN", "The enrolment token; `-` reads it from standard input")
      ->required();
  path(enroll, "--data-dir", b.enroll_data_dir, "DATA_DIR");

  CLI::App* manifest = app.add_subcommand(
      "native-host-manifest",
      "Write the native messaging host manifest (`com.halvesta.agent`) for a browser. Installers then register the "
      "file where the browser looks; see agent/README.md");
  // IsMember limits the value to three names, so browser_from's Chrome fall-back is reached only
  // for "chrome".
  manifest->add_option("--browser", b.browser)
      ->type_name("BROWSER")
      ->required()
      ->check(CLI::IsMember({"chrome", "edge", "firefox"}));
  text(manifest, "--extension-id", b.manifest.extension_id, "EXTENSION_ID",
       "The extension's id: 32 characters a to p for Chrome and Edge (required); for Firefox it replaces the "
       "default add-on id, " + FIREFOX_ID_HELP_TAIL);
  text(manifest, "--host-path", b.manifest.host_path, "HOST_PATH", "Where the halvesta-nm-host binary is installed")
      ->required();
  manifest->add_option("--out", b.manifest_out, "File to write")->type_name("OUT")->required();
}

// The program's own help. App::help() shows the help of a parsed subcommand
// instead, which after `help` would be the help subcommand's.
std::string program_help(const CLI::App& app) {
  // Formats the top-level app in Normal mode whatever subcommand was parsed.
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// The usage line of the subcommand being parsed, else of the program.
std::string usage_line(const CLI::App& app) {
  // make_usage belongs to CLI::Formatter; with a formatter of another type no usage line is
  // produced.
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  if (!formatter) return {};
  const auto selected = app.get_subcommands();
  if (selected.empty()) return formatter->make_usage(&app, app.get_name());
  // Labels the usage with the program and subcommand name, e.g. "halvesta-agent scan".
  return formatter->make_usage(selected.front(), app.get_name() + " " + selected.front()->get_name());
}

std::string failure_text(const CLI::App* app, const CLI::Error& e) {
  // Installed with failure_message, so app.exit writes the error, the usage line and the --help
  // hint to `err`.
  return std::string(e.what()) + "\n\n" + usage_line(*app) + "\nFor more information, try '--help'.\n";
}

// CLI11 checks for a missing subcommand before unmatched arguments, so an unknown
// subcommand or option on its own would only be reported as a missing subcommand.
std::optional<CLI::ExtrasError> unknown_argument(const CLI::App& app) {
  // Only when no subcommand matched; otherwise CLI11's own error stands.
  if (!app.get_subcommands().empty()) return std::nullopt;
  const auto rest = app.remaining();
  if (rest.empty()) return std::nullopt;
  // A leftover starting with '-' is reported as an unknown option; any other first leftover word
  // is reported as an unknown subcommand.
  if (rest.front().starts_with("-")) return CLI::ExtrasError(rest);
  return CLI::ExtrasError("unrecognized subcommand '" + rest.front() + "'", CLI::ExitCodes::ExtrasError);
}

// Only "edge" and "firefox" are tested; anything else gives Chrome.
registration::Browser browser_from(const std::string& name) {
  if (name == "edge") return registration::Browser::Edge;
  if (name == "firefox") return registration::Browser::Firefox;
  return registration::Browser::Chrome;
}

// `name` is the chosen subcommand other than help; a name matching none of the tests falls through
// to NativeHostManifest.
Cli record_of(const std::string& name, Bindings& b) {
  if (name == "serve") {
    Serve s = b.serve;
    s.data_dir = as_path(b.serve_data_dir);
    s.bundle = as_path(b.serve_bundle);
    s.shipped_bundle = as_path(b.serve_shipped);
    s.policy = as_path(b.serve_policy);
    // With --transport absent, neither test matches and the policy's transport applies.
    if (b.transport == "http") s.transport = policy::TransportMode::Http;
    if (b.transport == "https-local-ca") s.transport = policy::TransportMode::HttpsLocalCa;
    return s;
  }
  // Scan and the records below are built whole from the bound values.
  if (name == "scan") return Scan{b.scan_eml, as_path(b.scan_bundle)};
  if (name == "contract") {
    Contract c = b.contract;
    c.eml = b.contract_eml;
    return c;
  }
  if (name == "pair-code") return PairCode{as_path(b.pair_data_dir), b.pair_code.json};
  if (name == "register-native-hosts") {
    RegisterNativeHosts r = b.register_hosts;
    r.manifest_dir = as_path(b.register_manifest_dir);
    return r;
  }
  if (name == "migrate-native-hosts") return MigrateNativeHosts{b.migrate_hosts.host_path, as_path(b.migrate_manifest_dir)};
  if (name == "unregister-native-hosts") return UnregisterNativeHosts{as_path(b.unregister_manifest_dir)};
  if (name == "enroll") return Enroll{b.enroll.console, b.enroll.token, as_path(b.enroll_data_dir)};
  // native-host-manifest: the last subcommand, reached by elimination.
  NativeHostManifest m = b.manifest;
  m.browser = browser_from(b.browser);
  m.out = b.manifest_out;
  return m;
}

}  // namespace

// Bindings and the app live only for this call; the returned record holds copies of what was
// bound.
ParseOutcome parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Bindings b;
  CLI::App app{"Halvesta local detection agent", "halvesta-agent"};
  // The version flag prints the string and ends parsing through a ParseError with exit code 0.
  app.set_version_flag("-V,--version", "halvesta-agent " + std::string(AGENT_VERSION));
  // Subcommands created after this inherit it: an option given twice is an error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // At least and at most one subcommand per invocation.
  app.require_subcommand(1, 1);
  app.failure_message(failure_text);
  define_subcommands(app, b);
  // Added after the others so it inherits the same option defaults and is listed with them.
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  help->add_option("SUBCOMMAND", b.help_topic)->type_name("SUBCOMMAND");

  // No arguments at all: the full help goes to `err` and the run ends with the usage status.
  if (args.empty()) {
    err << program_help(app);
    return EXIT_USAGE;
  }
  // CLI11's vector parse consumes arguments from the back, so they are handed over in reverse.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here too, with a success code.
    if (e.get_exit_code() != 0)
      if (auto unknown = unknown_argument(app)) return app.exit(*unknown, out, err) == 0 ? 0 : EXIT_USAGE;
    // CLI11's exit code is collapsed to 0 on success and EXIT_USAGE for any error.
    return app.exit(e, out, err) == 0 ? 0 : EXIT_USAGE;
  }
  // The help subcommand is answered here rather than through CLI11's help flag.
  if (help->parsed()) {
    if (b.help_topic.empty()) {
      out << program_help(app);
      return 0;
    }
    // An empty filter returns every defined subcommand; help itself is skipped, so `help help`
    // counts as unrecognized.
    for (CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == b.help_topic && sub != help) {
        out << sub->help(app.get_name());
        return 0;
      }
    }
    // Same shape as failure_text: error, blank line, usage, hint.
    err << "error: unrecognized subcommand '" << b.help_topic << "'\n\n"
        << usage_line(app) << "\nFor more information, try '--help'.\n";
    return EXIT_USAGE;
  }
  const auto chosen = app.get_subcommands();
  // Checked again after a successful parse, with the same message shape as the other usage errors.
  if (chosen.empty()) {
    err << "error: a subcommand is required but one was not provided\n\n"
        << usage_line(app) << "\nFor more information, try '--help'.\n";
    return EXIT_USAGE;
  }
  // Exactly one subcommand is chosen, so front() names it.
  return record_of(chosen.front()->get_name(), b);
}

}  // namespace halvesta_agent::cli
