/*
 * Installs a console bundle assignment through a staging folder. install_assignment checks the
 * assignment and recreates bundles/.staging-<version>. For each listed file it calls the caller's
 * fetcher, compares the body's SHA-256 with the assigned hash, and writes and flushes the file,
 * then flushes the folder itself. The staged folder is then opened as a signed bundle, matched
 * against the assignment and warmed up before activate_bundle takes it over. StagingGuard deletes
 * the staging folder on every return until it is disarmed just before activation.
 */
#include "update/install.h"

#include <cerrno>
#include <sys/stat.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/os_text.h"
#include "infer/bundle.h"
#include "update/activate.h"
#include "update/bundles.h"

namespace update {
namespace fs = std::filesystem;

namespace {

// Upper-case hex digits are accepted too, and install_assignment lower-cases the hash before
// comparing it.
bool is_sha256_hex(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Turns a std::filesystem error code into a system error carrying a context such as "create
// <dir>".
core::Error io_error(const std::error_code& ec, const std::string& what) {
  return core::system_error(ec.value()).context(what);
}

// Removes the staging folder on every way out but the hand-over to activation.
struct StagingGuard {
  fs::path dir;
  bool armed = true;
  ~StagingGuard() {
    if (!armed) return;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

}  // namespace

std::string hex_lower(std::string_view bytes) { return core::hex_lower(bytes); }

// Every value later used in a path or comparison is checked here, and the first failing rule is
// returned. The version and every file name must be plain names, so none holds a separator or
// "..". There must be 1 to MAX_ASSIGNED_FILES files, each with a 64-digit hex hash, and both
// manifest.json and manifest.sig must be present.
BundleResult<void> check_assignment(const report::BundleAssignment& assignment) {
  if (!is_plain_name(assignment.bundle_version))
    return BundleError::assignment("bundle_version is not a plain version");
  if (assignment.files.empty() || assignment.files.size() > MAX_ASSIGNED_FILES)
    return BundleError::assignment("unexpected number of files");
  for (const auto& [name, hash] : assignment.files) {
    if (!is_plain_name(name)) return BundleError::assignment("a file name is not a plain name");
    if (!is_sha256_hex(hash)) return BundleError::assignment("a file hash is not SHA-256 hex");
  }
  if (!assignment.files.contains("manifest.json") || !assignment.files.contains("manifest.sig"))
    return BundleError::assignment("the manifest or its signature is missing");
  return {};
}

BundleResult<ActivatedBundle> install_assignment(const BundleInstaller& installer,
                                                 const report::BundleAssignment& assignment,
                                                 const BundleFetcher& fetch) {
  HALVESTA_TRY(check_assignment(assignment));
  const std::string& version = assignment.bundle_version;

  const fs::path dir = bundles_dir(installer.root);
  std::error_code ec;
  // bundles/ may not exist yet on a first install.
  fs::create_directories(dir, ec);
  if (ec) return BundleError::write(io_error(ec, "create " + dir.string()));

  // The staging name starts with '.', which is_plain_name rejects, so it never clashes with a
  // version folder. A leftover from an earlier attempt is removed first, and mkdir then fails if
  // the folder reappeared in between.
  const fs::path staging = dir / (std::string(STAGING_PREFIX) + version);
  fs::remove_all(staging, ec);
  if (ec) return BundleError::write(io_error(ec, "remove " + staging.string()));
  if (::mkdir(staging.c_str(), 0700) != 0)
    return BundleError::write(core::system_error(errno).context("create " + staging.string()));
  // The guard is armed only after mkdir succeeded, so it removes only a folder that this call
  // created.
  StagingGuard guard{staging};

  for (const auto& [name, hash] : assignment.files) {
    // Files are fetched one at a time in the assignment's order. The first failure ends the
    // install, and the guard removes whatever was staged.
    auto body = fetch(version, name, installer.max_file_bytes);
    if (!body) return BundleError::download(std::move(body).error());
    if (core::sha256_hex(*body) != ascii_lower(hash))
      return BundleError::hash_mismatch(name);
    if (auto w = write_all_and_flush(staging / name, *body); !w) return BundleError::write(std::move(w).error());
  }
  // The files' names must be on disk before the folder is renamed into place.
  if (auto s = sync_dir(staging); !s) return BundleError::write(std::move(s).error());

  {
    // The staged copy is opened with the trusted keys. The enclosing scope destroys the opened
    // bundle before activate_bundle moves the folder.
    auto bundle = infer::open_bundle(staging, installer.keys);
    if (!bundle) return BundleError::verify(std::move(bundle).error());
    // Every assigned file other than the manifest pair must appear in the signed manifest, so no
    // file outside it is staged into the active bundle.
    for (const auto& [name, hash] : assignment.files) {
      if (name == "manifest.json" || name == "manifest.sig") continue;
      if (!bundle->manifest.files.contains(name)) return BundleError::not_listed(name);
    }
    if (bundle->manifest.bundle_version != version)
      return BundleError::version_mismatch(version, bundle->manifest.bundle_version);
    // A warm-up is required, and a missing one fails the install as a WarmUp error.
    if (!installer.warm_up) return BundleError::warm_up("no warm-up was given");
    if (auto warmed = installer.warm_up(*bundle); !warmed) return BundleError::warm_up(warmed.error().message());
  }

  // From here the activation owns the staged folder: on failure it stays for
  // the next attempt or a later pruning to remove.
  guard.armed = false;
  return activate_bundle(installer.root, version, staging, installer.running);
}

}  // namespace update
