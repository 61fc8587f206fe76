#include "api/state/model.h"

#include "explain/pipeline.h"

namespace api {

core::Result<infer::Prediction> EnginePredictor::predict(const tokenize::ModelInput& full,
                                                         const tokenize::ModelInput& visible) const {
  return engine_->predict(full, visible);
}

core::Result<LoadedModel> load_model_bundle(const std::filesystem::path& folder, const infer::KeyList& keys) {
  auto loaded = explain::load_model(folder, keys);
  if (!loaded) return std::move(loaded).error();
  return LoadedModel{loaded->tokenizer, std::make_shared<const EnginePredictor>(loaded->engine), loaded->bundle};
}

core::Result<LoadedModel> load_model_bundle(const std::filesystem::path& folder) {
  return load_model_bundle(folder, infer::release_public_keys());
}

}  // namespace api
