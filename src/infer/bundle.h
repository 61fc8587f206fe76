#pragma once
// A model bundle: a folder with a signed manifest that names every file with
// its SHA-256. Bundle::load verifies the folder in a fixed order (presence,
// signature, manifest content, hashes, required files, labels, calibration) and
// returns either the verified bundle or the first failure.
//
// The bytes of model.onnx and tokenizer.json that were hashed are kept in the
// Bundle, so the engine and the tokenizer use exactly what was verified rather
// than reading the files again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "infer/bundle_load_error.h"
#include "infer/keys.h"
#include "infer/labels.h"
#include "infer/thresholds.h"

namespace infer {

inline constexpr std::string_view MODEL_NAME = "orviknet";

// Arrays and objects in manifest.json may nest this deep, the manifest's own
// object being level 1.
inline constexpr size_t MANIFEST_MAX_DEPTH = 127;

// A bundle folder may sit in the data folder, where another process of the user
// can swap a file for a FIFO or a device: bundle files are read only as regular
// files (through links, as packages may ship them) of at most this size.
inline constexpr uint64_t MAX_BUNDLE_FILE_BYTES = uint64_t{1} << 30;

// The content of manifest.json. Values marked "kept" are carried, not read.
struct Manifest {
  std::string bundle_version;
  std::string model_name;
  std::string contract_version;
  uint64_t feature_count = 0;                // kept
  uint64_t vocab_size = 0;                   // kept
  uint64_t max_sequence = 0;                 // kept
  core::json::Value stream_budget;              // kept; null when absent
  std::map<std::string, std::string> files;  // file name -> SHA-256 hex, in byte order of names
  core::json::Value inputs;                     // kept; null when absent
  std::vector<std::string> outputs;          // kept
  core::json::Value labels;                     // kept; null when absent
  infer::Thresholds thresholds;             // as read, not validated here
  std::string trained_on;                    // kept
  core::json::Value eval;                       // kept; null when absent
};

// Reads manifest.json text; errors are the JSON reader's messages.
core::Result<Manifest> parse_manifest(std::string_view text);

struct Bundle {
  std::filesystem::path dir;  // as the caller gave it
  Manifest manifest;
  Labels labels;
  Calibration calibration;
  std::filesystem::path model_path;      // dir / "model.onnx"
  std::filesystem::path tokenizer_path;  // dir / "tokenizer.json"
  std::shared_ptr<const std::string> model_bytes;     // the verified model.onnx
  std::shared_ptr<const std::string> tokenizer_json;  // the verified tokenizer.json

  // Verifies and loads the bundle in `dir` against `keys` and the agent's
  // contract version. Reads every listed file whole; nothing is cached.
  static LoadResult<Bundle> load(const std::filesystem::path& dir, const KeyList& keys,
                                 std::string_view agent_contract);
};

// Bundle::load with the agent's own contract version.
LoadResult<Bundle> open_bundle(const std::filesystem::path& dir, const KeyList& keys);

// SHA-256 of `bytes`, and a digest as 64 lower-case hex digits.
std::array<uint8_t, 32> sha256(std::string_view bytes);
std::string hex_lower(const std::array<uint8_t, 32>& digest);

}  // namespace infer
