#pragma once
// The model a running agent scans with: tokenizer, predictor and verified bundle,
// built once and shared by pointer. Scans copy the pointer and keep the model they
// started with while a newer one replaces it in the agent state.
//
// The predictor is an interface so that the scan service runs the same way over
// the ONNX engine and over the fixed predictor of tests and benchmarks.
#include <filesystem>
#include <memory>

#include "core/error.h"
#include "infer/bundle.h"
#include "infer/keys.h"
#include "infer/predict.h"
#include "tokenize/model_input.h"
#include "tokenize/tokenizer.h"

namespace api {

class Predictor {
 public:
  virtual ~Predictor() = default;
  // Both views of one message; may be called from many threads at once.
  virtual core::Result<infer::Prediction> predict(const tokenize::ModelInput& full,
                                                  const tokenize::ModelInput& visible) const = 0;
};

// The ONNX Runtime engine as a predictor.
class EnginePredictor final : public Predictor {
 public:
  explicit EnginePredictor(std::shared_ptr<const infer::Engine> engine) : engine_(std::move(engine)) {}
  core::Result<infer::Prediction> predict(const tokenize::ModelInput& full,
                                          const tokenize::ModelInput& visible) const override;
  const infer::Engine& engine() const { return *engine_; }

 private:
  std::shared_ptr<const infer::Engine> engine_;
};

struct LoadedModel {
  std::shared_ptr<const tokenize::Tokenizer> tokenizer;
  std::shared_ptr<const Predictor> engine;
  std::shared_ptr<const infer::Bundle> bundle;

  const std::string& bundle_version() const { return bundle->manifest.bundle_version; }
};

// Verifies the bundle folder against the release keys embedded in the agent and
// the contract version, then builds the engine and the tokenizer. Errors carry
// "open bundle" (over the bundle error and its kind), "load model" or
// "load tokenizer".
core::Result<LoadedModel> load_model_bundle(const std::filesystem::path& folder);
// The same against given keys (tests sign their own bundles).
core::Result<LoadedModel> load_model_bundle(const std::filesystem::path& folder, const infer::KeyList& keys);

}  // namespace api
