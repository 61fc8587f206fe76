/*
 * Loads a model bundle from a folder against the release public keys.
 */
#include "api/state/model.h"

#include "infer/keys.h"

namespace api {

core::Result<LoadedModel> load_model_bundle(const std::filesystem::path& folder) {
  return explain::load_model(folder, infer::release_public_keys());
}

}  // namespace api
