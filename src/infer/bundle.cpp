/*
 * Loads and verifies a model bundle folder. Bundle::load first verifies the manifest bytes against
 * any of the given keys, then checks the model name and contract version. It then rejects any
 * listed name that is not a plain file name, reads each listed file once and compares its SHA-256
 * with the manifest. The bytes of the four files the agent uses are kept. Labels and calibration
 * are parsed only after every hash matches, and their tactic lists must have equal length.
 */
#include "infer/bundle.h"

#include <system_error>

#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"
#include "features/message_features.h"
#include "infer/version.h"

namespace infer {

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kSignature = "manifest.sig";
constexpr std::string_view kModel = "model.onnx";
constexpr std::string_view kTokenizer = "tokenizer.json";
constexpr std::string_view kLabels = "labels.json";
constexpr std::string_view kCalibration = "calibration.json";
// Files every manifest must list; the check runs after the listed files are read.
constexpr std::string_view kRequired[] = {kModel, kTokenizer, kLabels, kCalibration};

// Whether the file's metadata can be read; any failure counts as absent.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, and status follows links, so a link whose target is
  // gone counts as absent.
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// A manifest names files inside the bundle folder only: a plain, non-empty
// name without separators, NUL, "." or "..", so that a signed manifest cannot
// make the loader read (and hand to the engine) a file elsewhere.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain C string literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

LoadResult<bool> check_signature(std::string_view manifest, const std::filesystem::path& sig_path,
                                 const KeyList& keys) {
  // Read with the same size limit and link handling as the other bundle files.
  auto sig_text = core::read_regular_file(sig_path, MAX_BUNDLE_FILE_BYTES, /*follow_link=*/true);
  if (!sig_text) {
    return BundleLoadError::signature("manifest.sig: I/O error: " + sig_text.error().message());
  }
  // Checked before decoding, so decode_signature only ever sees UTF-8 text.
  if (!core::text::is_valid_utf8(*sig_text)) {
    return BundleLoadError::signature("manifest.sig: I/O error: stream did not contain valid UTF-8");
  }
  auto sig = minisign::decode_signature(*sig_text);
  if (!sig) return BundleLoadError::signature("manifest.sig: " + sig.error().message());
  // Any one key that verifies is enough; an empty key list always ends in the error below.
  for (const auto& key : keys) {
    if (minisign::verify(key, *sig, manifest).ok()) return true;
  }
  return BundleLoadError::signature("manifest.json is not signed by a trusted key");
}

bool hash_matches(std::string_view listed, std::string_view actual) {
  // Hex case is ignored, so an upper-case digest in the manifest still matches the lower-case one
  // computed here.
  return listed.size() == actual.size() && core::text::iequals_ascii(listed, actual);
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view bytes) { return core::sha256(bytes); }

// A 32-byte digest becomes 64 hex characters.
std::string hex_lower(const std::array<uint8_t, 32>& digest) {
  return core::hex_lower(digest.data(), digest.size());
}

LoadResult<Bundle> Bundle::load(const std::filesystem::path& dir, const KeyList& keys,
                                std::string_view agent_contract) {
  const auto manifest_path = dir / kManifest;
  const auto sig_path = dir / kSignature;
  if (!present(manifest_path)) return BundleLoadError::missing_file(std::string(kManifest));
  if (!present(sig_path)) return BundleLoadError::missing_file(std::string(kSignature));

  auto manifest_bytes = core::read_regular_file(manifest_path, MAX_BUNDLE_FILE_BYTES, /*follow_link=*/true);
  if (!manifest_bytes) return BundleLoadError::io(manifest_bytes.error().message());
  // The signature covers the exact bytes parsed next, so no unsigned manifest text is ever parsed.
  HALVESTA_TRY(check_signature(*manifest_bytes, sig_path, keys));

  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest) return BundleLoadError::json(std::string(kManifest), manifest.error().message());
  if (manifest->model_name != MODEL_NAME) {
    return BundleLoadError::invalid("model_name " + manifest->model_name);
  }
  if (!contract_compatible(manifest->contract_version, agent_contract)) {
    return BundleLoadError::contract_mismatch(manifest->contract_version, std::string(agent_contract));
  }

  // Every name is checked before any listed file is opened, so one bad entry fails the load
  // without reading the others.
  for (const auto& [name, hash] : manifest->files) {
    if (!plain_file_name(name)) {
      return BundleLoadError::invalid("files entry " + name + " is not a file name in the bundle folder");
    }
  }
  // The verified bytes of the files the agent uses; nothing is read twice.
  std::shared_ptr<const std::string> model_bytes;
  std::shared_ptr<const std::string> tokenizer_json;
  std::string labels_text;
  std::string calibration_text;
  // Every listed file is read and hashed, including files the agent does not keep.
  for (const auto& [name, hash] : manifest->files) {
    const auto path = dir / name;
    if (!present(path)) return BundleLoadError::missing_file(name);
    auto bytes = core::read_regular_file(path, MAX_BUNDLE_FILE_BYTES, /*follow_link=*/true);
    if (!bytes) return BundleLoadError::io(bytes.error().message());
    if (!hash_matches(hash, hex_lower(sha256(*bytes)))) return BundleLoadError::hash(name);
    // Bytes are moved out only after their hash matched; at most one of these four names applies
    // to each entry.
    if (name == kModel) model_bytes = std::make_shared<const std::string>(std::move(*bytes));
    if (name == kTokenizer) tokenizer_json = std::make_shared<const std::string>(std::move(*bytes));
    if (name == kLabels) labels_text = std::move(*bytes);
    if (name == kCalibration) calibration_text = std::move(*bytes);
  }
  // A manifest that omits a required file fails here even when every listed file verified.
  for (std::string_view required : kRequired) {
    if (!manifest->files.contains(std::string(required))) {
      return BundleLoadError::invalid("manifest does not list " + std::string(required));
    }
  }

  auto labels = HALVESTA_TRY(parse_labels(labels_text));
  auto calibration = HALVESTA_TRY(parse_calibration(calibration_text));
  // The calibration must carry as many tactics as the label set.
  if (calibration.tactics.size() != labels.tactics.size()) {
    return BundleLoadError::invalid("calibration.tactics length");
  }

  Bundle bundle;
  bundle.dir = dir;
  bundle.manifest = std::move(*manifest);
  bundle.labels = std::move(labels);
  bundle.calibration = std::move(calibration);
  bundle.model_path = dir / kModel;
  bundle.tokenizer_path = dir / kTokenizer;
  bundle.model_bytes = std::move(model_bytes);
  bundle.tokenizer_json = std::move(tokenizer_json);
  return bundle;
}

LoadResult<Bundle> open_bundle(const std::filesystem::path& dir, const KeyList& keys) {
  // White space around the agent's contract version is trimmed before the manifest's version is
  // compared with it.
  return Bundle::load(dir, keys, trim_white_space(features::CONTRACT_VERSION));
}

}  // namespace infer
