/*
 * Defines equality over the six model inputs: the five integer lists compare by value, then the
 * feature vectors by byte after a size check.
 */
#include "tokenize/model_input.h"

#include <cstring>

namespace tokenize {

bool operator==(const ModelInput& a, const ModelInput& b) {
  if (a.input_ids != b.input_ids || a.attention_mask != b.attention_mask ||
      a.stream_ids != b.stream_ids || a.url_index != b.url_index ||
      a.token_flags != b.token_flags ||
      a.structural_features.size() != b.structural_features.size()) {
    return false;
  }
  // Empty vectors skip memcmp, since their data() may be null.
  return a.structural_features.empty() ||
         std::memcmp(a.structural_features.data(), b.structural_features.data(),
                     a.structural_features.size() * sizeof(float)) == 0;
}

}  // namespace tokenize
