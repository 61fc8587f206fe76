#pragma once
// The model input layout: a message's header, attachment, URL, hidden-text and
// body sections, each within a fixed token budget, assembled into the full view
// (with the hidden section) and the visible view (without it).
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "features/message_features.h"
#include "tokenize/model_input.h"
#include "tokenize/tokenizer.h"

namespace tokenize {

// Section budgets.
inline constexpr std::size_t HEADER_TOKENS = 64;
inline constexpr std::size_t ATTACHMENT_TOKENS = 16;
inline constexpr std::size_t URL_COUNT = 6;
inline constexpr std::size_t TOKENS_PER_URL = 16;
inline constexpr std::size_t BODY_HEAD_BUDGET = 506;
inline constexpr std::size_t BODY_TAIL_TOKENS = 60;

struct Layout {
  std::vector<LayoutToken> header_tokens;      // at most 64
  std::vector<LayoutToken> attachment_tokens;  // at most 16
  std::vector<LayoutToken> url_tokens;         // at most 6 URLs of 16
  std::vector<LayoutToken> hidden_tokens;      // at most 48
  std::vector<LayoutToken> body_head;          // the body's first tokens, at most 506
  std::vector<LayoutToken> body_tail;          // the body's last tokens, at most 60
  bool body_complete = false;                  // body_head holds the whole body
};

// Id of "[A:<text>]", or of "[A:unknown]" for any text that is not a result word.
uint32_t auth_token(std::string_view result);
uint32_t flag_token(bool value);
// Id of "[B:<bucket>]"; bucket is 0 to 7.
uint32_t bucket_token(unsigned bucket);

unsigned hop_bucket(uint32_t hop_count);
unsigned skew_bucket(int32_t date_skew_hours);
unsigned address_bucket(uint32_t to_count);
unsigned size_bucket(uint64_t bytes);

Layout build_layout(const Tokenizer& tokenizer, const features::MessageFeatures& message);

// One view; `without_hidden` leaves the hidden tokens out and gives their room to
// the body. The "[HID]" marker stays in both views.
ModelInput assemble_input(std::span<const float> features, const Layout& layout, bool without_hidden);

// The full view and the visible view, in that order. Never fails.
std::pair<ModelInput, ModelInput> encode_views(const Tokenizer& tokenizer, const features::MessageFeatures& message);

}  // namespace tokenize
