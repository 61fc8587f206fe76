#pragma once
// The signed test bundle of scripts/make-test-bundle, built once into the build
// folder and shared by the test programs (and by concurrent test processes).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"

namespace infer::testing {

struct TestBundle {
  std::filesystem::path dir;         // the bundle folder
  std::filesystem::path public_key;  // minisign .pub of the key that signed it
};

// Builds the bundle on first use. The folder name carries a hash of the script,
// so a changed script gives a fresh bundle; a finished folder is never rewritten.
inline const TestBundle& test_bundle(bool realistic = false) {
  namespace fs = std::filesystem;
  auto make = [](bool big) {
    const std::string script = std::string(HALVESTA_SOURCE_DIR) + "/scripts/make-test-bundle";
    auto text = core::read_file(script);
    if (!text) std::abort();
    const fs::path root = fs::path(HALVESTA_BINARY_DIR) / "test-bundles";
    const fs::path done = root / ((big ? "realistic-" : "small-") + core::sha256_hex(*text).substr(0, 12));
    if (!fs::exists(done / "bundle" / "manifest.sig")) {
      fs::create_directories(root);
      const fs::path tmp = root / ("tmp-" + std::to_string(::getpid()) + "-" + core::hex_lower(core::random_bytes(4)));
      std::string cmd = "python3 '" + script + "' '" + (tmp / "bundle").string() + "' --key-dir '" +
                        (tmp / "keys").string() + "'" + (big ? " --realistic" : "");
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "test bundle: %s failed\n", cmd.c_str());
        std::abort();
      }
      std::error_code ec;
      fs::rename(tmp, done, ec);  // another process may have finished first
      if (ec) fs::remove_all(tmp, ec);
    }
    return TestBundle{done / "bundle", done / "keys" / "test.pub"};
  };
  if (realistic) {
    static const TestBundle big = make(true);
    return big;
  }
  static const TestBundle small = make(false);
  return small;
}

}  // namespace infer::testing
