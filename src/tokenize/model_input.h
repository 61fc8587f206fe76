#pragma once
// One view of one message as the detection model reads it: 512 token slots cut
// into sections, four flags per slot, and the structural feature vector.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tokenize {

inline constexpr std::size_t MAX_TOKENS = 512;
inline constexpr std::size_t TOKEN_FLAG_COUNT = 4;

// Section ids, the values of `stream_ids`.
inline constexpr int64_t SECTION_NONE = 0;  // [CLS], [SEP] and pad positions
inline constexpr int64_t SECTION_HEADER = 1;
inline constexpr int64_t SECTION_ATTACHMENTS = 2;
inline constexpr int64_t SECTION_URLS = 3;
inline constexpr int64_t SECTION_HIDDEN = 4;
inline constexpr int64_t SECTION_BODY = 5;

// Character range (start, end exclusive) in Unicode scalar values.
using CharSpan = std::pair<std::size_t, std::size_t>;

// One token of a model input before it is placed in its slot.
struct LayoutToken {
  // Only for tokens of the hidden text or the body that cover at least one character of it.
  std::optional<CharSpan> span;
  int64_t stream_id = 0;
  int64_t url_index = 0;
  std::array<int64_t, TOKEN_FLAG_COUNT> token_flags{};
  uint32_t token_id = 0;
};

// The first six fields are the model's six inputs, passed under their field names.
// Every per-token list has MAX_TOKENS entries; token_flags has MAX_TOKENS * 4,
// token by token.
struct ModelInput {
  std::vector<int64_t> input_ids;
  std::vector<int64_t> attention_mask;
  std::vector<int64_t> stream_ids;
  std::vector<int64_t> url_index;
  std::vector<int64_t> token_flags;
  std::vector<float> structural_features;
  // Range in `visible_text` of each body token that has one.
  std::vector<std::optional<CharSpan>> body_spans;
  // Range in `hidden_text` of each hidden-section token that has one.
  std::vector<std::optional<CharSpan>> hidden_spans;
};

// Compares the model's inputs only: the spans are left out, and feature values
// compare by bit pattern (NaN equals the same NaN, 0.0 differs from -0.0). The two
// views of a message are equal exactly when its hidden section is empty.
bool operator==(const ModelInput& a, const ModelInput& b);

}  // namespace tokenize
