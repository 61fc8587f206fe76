#pragma once
// Activation: a staged, verified bundle becomes bundles/<version>, "current"
// names it, "previous" names the version that was current before, and every
// other bundle folder is pruned.
#include <filesystem>
#include <optional>
#include <string>

#include "update/bundle_error.h"

namespace update {

// `version` must be a plain name and `staged` a verified bundle of it.
// `running` is the version the agent has loaded, if any: its folder is never
// pruned, whatever the markers say. Only file-system failures of the moves and
// of the "current" write fail the activation (Write).
BundleResult<ActivatedBundle> activate_bundle(const std::filesystem::path& root, const std::string& version,
                                              const std::filesystem::path& staged,
                                              const std::optional<std::string>& running = std::nullopt);

}  // namespace update
