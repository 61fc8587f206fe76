#pragma once
// Signed bundles of any version for the updater's tests: the files of the
// shared test bundle with a manifest rewritten and signed by a key of the test's
// own, plus a temporary data folder and a fetcher that serves files from memory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/files.h"
#include "infer/tests/signer.h"
#include "infer/tests/test_bundle.h"
#include "report/bundle_requests.h"
#include "update/bundles.h"

namespace update::testing {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // file name -> bytes

inline const infer::testing::Signer& signer() {
  static const infer::testing::Signer s;
  return s;
}

inline infer::KeyList keys() { return {signer().key()}; }

// The shared test bundle's files, `changed` applied, with a manifest for
// `version` that lists every file but `unlisted`, signed by signer().
inline Files signed_bundle(const std::string& version, const Files& changed = {},
                           const std::set<std::string>& unlisted = {}) {
  static const Files base = [] {
    Files out;
    for (const auto& e : fs::directory_iterator(infer::testing::test_bundle().dir)) {
      auto bytes = core::read_file(e.path());
      if (!bytes) std::abort();
      out[e.path().filename().string()] = std::move(*bytes);
    }
    return out;
  }();
  Files files = base;
  for (const auto& [name, bytes] : changed) files[name] = bytes;
  auto manifest = nlohmann::json::parse(files.at("manifest.json"));
  manifest["bundle_version"] = version;
  manifest["files"] = nlohmann::json::object();
  for (const auto& [name, bytes] : files)
    if (name != "manifest.json" && name != "manifest.sig" && !unlisted.contains(name))
      manifest["files"][name] = core::sha256_hex(bytes);
  files["manifest.json"] = manifest.dump(2);
  files["manifest.sig"] = signer().sign(files["manifest.json"]);
  return files;
}

inline void write_files(const fs::path& dir, const Files& files) {
  fs::create_directories(dir);
  for (const auto& [name, bytes] : files)
    if (!core::write_file_atomic(dir / name, bytes)) std::abort();
}

inline report::BundleAssignment assignment_for(const std::string& version, const Files& files) {
  report::BundleAssignment a{version, {}};
  for (const auto& [name, bytes] : files) a.files[name] = core::sha256_hex(bytes);
  return a;
}

inline std::string read_text(const fs::path& p) {
  auto t = core::read_file(p);
  return t ? *t : std::string("<missing>");
}

// The names in a folder, sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh data folder, removed at the end of the test.
struct DataDir {
  fs::path root;
  DataDir() {
    std::string tmpl = (fs::temp_directory_path() / "halvesta-bundles-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
  fs::path bundles() const { return bundles_dir(root); }
  fs::path operator/(const std::string& name) const { return bundles() / name; }
};

}  // namespace update::testing
