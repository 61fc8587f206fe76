#pragma once
// Installation of a console assignment: check it, download every file into a
// staging folder, check each hash, verify the signed bundle, match it against
// the assignment, warm it up and activate it. Either the bundle ends up active
// or a BundleError is returned; a failed download, check or warm-up leaves no
// staging folder behind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infer/keys.h"
#include "report/bundle_requests.h"
#include "update/bundle_error.h"
#include "update/warm_up.h"

namespace update {

inline constexpr size_t MAX_ASSIGNED_FILES = 32;

struct BundleInstaller {
  std::filesystem::path root;  // the agent's data folder
  infer::KeyList keys;
  WarmUp warm_up;
  uint64_t max_file_bytes = report::MAX_BUNDLE_FILE_BYTES;
  // The version the agent runs on, kept by the pruning of the activation.
  std::optional<std::string> running{};
};

// Gets one file (version, file name, byte limit); must refuse a body above the limit.
using BundleFetcher =
    std::function<report::ConsoleResult<std::string>(const std::string&, const std::string&, uint64_t)>;

BundleResult<void> check_assignment(const report::BundleAssignment& assignment);

BundleResult<ActivatedBundle> install_assignment(const BundleInstaller& installer,
                                                 const report::BundleAssignment& assignment,
                                                 const BundleFetcher& fetch);

// Each byte as two lower-case hex digits.
std::string hex_lower(std::string_view bytes);

}  // namespace update
