// Which model bundle folder a scan loads.
#include <cstdlib>

#include "main/commands.h"
#include "infer/keys.h"
#include "update/bundles.h"

namespace halvesta_agent {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_bundle_dir(const std::optional<fs::path>& bundle,
                                           const std::optional<fs::path>& shipped_bundle, const fs::path& data_dir) {
  // The first three are taken as given: a wrong folder shows as a failed load,
  // not as a fall-back to the next choice.
  if (bundle) return *bundle;
  if (const char* env = std::getenv("HALVESTA_BUNDLE_DIR")) return fs::path(env);
  // An installed bundle is verified here, so a broken one falls back to the
  // previous one or to what shipped with the agent.
  if (auto installed = update::installed_bundle(data_dir, infer::release_public_keys())) return *installed;
  if (shipped_bundle) return *shipped_bundle;
  const fs::path candidate = data_dir / "bundle";
  std::error_code ec;
  if (fs::exists(candidate / "manifest.json", ec)) return candidate;
  return std::nullopt;
}

}  // namespace halvesta_agent
