// `scan EML [--bundle DIR]`: one .eml file scanned offline, printed as the scan
// result JSON. Nothing is stored: there are no sender lists, cache or history.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "explain/pipeline.h"
#include "api/scan_json.h"
#include "commands.h"
#include "core/files.h"
#include "core/json.h"
#include "infer/keys.h"
#include "policy/policy.h"

namespace halvesta_agent {
namespace {

namespace fs = std::filesystem;

struct ScanArgs {
  std::string eml;
  std::optional<std::string> bundle;
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// --bundle, else HALVESTA_BUNDLE_DIR (both taken as given), else the data folder's
// "bundle" when it holds a manifest.
std::optional<fs::path> resolve_bundle_dir(const std::optional<std::string>& bundle) {
  if (bundle) return fs::path(*bundle);
  if (auto dir = env("HALVESTA_BUNDLE_DIR")) return fs::path(*dir);
  auto data_dir = env("HALVESTA_DATA_DIR");
  if (!data_dir) data_dir = env("ORVIK_DATA_DIR");
  if (data_dir && !data_dir->empty()) {
    const fs::path candidate = fs::path(*data_dir) / "bundle";
    std::error_code ec;
    if (fs::exists(candidate / "manifest.json", ec)) return candidate;
  }
  return std::nullopt;
}

// A failed scan shows its own message, not the chain of causes beneath it.
core::Error scan_error(const core::Error& e) { return core::Error(e.kind(), e.headline()); }

int run_scan(const ScanArgs& args) {
  auto raw = core::read_file(args.eml);
  if (!raw) return report_error(std::move(raw).error().context("read " + args.eml));

  const auto dir = resolve_bundle_dir(args.bundle);
  if (!dir) return report_error(core::Error(core::ErrorKind::NotFound, "no model bundle: pass --bundle or set HALVESTA_BUNDLE_DIR"));

  auto model = explain::load_model(*dir, infer::release_public_keys());
  if (!model) {
    // A folder that does not load leaves the scan without a model, as for the service.
    std::cerr << "warning: " << model.error().message() << "\n";
    return report_error(core::Error(core::ErrorKind::Unavailable, "model not loaded"));
  }

  auto result = explain::scan_message(*model, policy::verdict_settings(policy::Policy{}), *raw);
  if (!result) return report_error(scan_error(result.error()));
  auto json = api::scan_result_to_json(*result);
  if (!json) return report_error(scan_error(json.error()));
  std::cout << core::json::write(*json, core::json::Pretty::Yes) << "\n" << std::flush;
  // A result that never reached its reader (a full disk, a closed pipe) is no success.
  if (!std::cout) return report_error(core::Error(core::ErrorKind::Io, "write standard output"));
  return 0;
}

const RegisterCommand scan_command([](CLI::App& app) -> std::function<int()> {
  auto args = std::make_shared<ScanArgs>();
  CLI::App* sub = app.add_subcommand("scan", "Scan one .eml file offline and print the explanation JSON");
  sub->add_option("EML", args->eml)->required()->type_name("EML");
  sub->add_option("--bundle", args->bundle,
                  "Model bundle directory (default: $HALVESTA_BUNDLE_DIR, else <data_dir>/bundle)")
      ->type_name("BUNDLE");
  return [args] { return run_scan(*args); };
});

}  // namespace
}  // namespace halvesta_agent
