// Which model bundle folder a scan loads.
#include <cstdlib>

#include "commands.h"

namespace halvesta_agent {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_bundle_dir(const std::optional<fs::path>& bundle,
                                           const std::optional<fs::path>& shipped_bundle, const fs::path& data_dir) {
  // The first three are taken as given: a wrong folder shows as a failed load,
  // not as a fall-back to the next choice.
  if (bundle) return *bundle;
  if (const char* env = std::getenv("HALVESTA_BUNDLE_DIR")) return fs::path(env);
  // The updater's installed bundles are looked at here once that lookup exists.
  if (shipped_bundle) return *shipped_bundle;
  const fs::path candidate = data_dir / "bundle";
  std::error_code ec;
  if (fs::exists(candidate / "manifest.json", ec)) return candidate;
  return std::nullopt;
}

}  // namespace halvesta_agent
