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
#include "core/json.h"
#include "infer/keys.h"
#include "paths/data_dir.h"
#include "policy/policy.h"
#include "message_file.h"

namespace halvesta_agent {
namespace {

namespace fs = std::filesystem;

// A failed scan shows its own message, not the chain of causes beneath it.
core::Error scan_error(const core::Error& e) { return core::Error(e.kind(), e.headline()); }

}  // namespace

int run_scan(const cli::Scan& args) {
  auto raw = read_message_file(args.eml);
  if (!raw) return report_error(std::move(raw).error().context("read " + args.eml.string()));

  const auto data_dir = paths::data_dir();
  const auto dir = resolve_bundle_dir(args.bundle, std::nullopt, data_dir ? *data_dir : fs::temp_directory_path());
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

}  // namespace halvesta_agent
