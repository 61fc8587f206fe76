#pragma once
// The model in the agent's slot is the one pipeline's loaded model
// (explain/pipeline.h); the agent loads it against the release keys that are
// embedded in it and the contract version.
#include <filesystem>

#include "core/error.h"
#include "explain/pipeline.h"

namespace api {

using explain::LoadedModel;
using explain::Predictor;

// Errors carry "open bundle" (over the bundle error and its kind), "load model"
// or "load tokenizer".
core::Result<LoadedModel> load_model_bundle(const std::filesystem::path& folder);

}  // namespace api
