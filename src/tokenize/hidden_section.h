#pragma once
// The hidden-text section of the full view: at most 48 tokens of the text the
// renderer found hidden. When it does not fit, paragraphs that hold a cue aimed at
// an AI reader ("ignore previous", "<|im_start|>", ...) go first, and the other
// hidden words share what is left between their beginning and their end.
#include <string>
#include <string_view>
#include <vector>

#include "features/normalize.h"
#include "tokenize/model_input.h"
#include "tokenize/tokenizer.h"

namespace tokenize {

inline constexpr std::size_t HIDDEN_SECTION_TOKENS = 48;

// The embedded cue list, lower-cased, in file order; built once, shared read-only.
const std::vector<std::string>& hidden_cues();

// Whether `text` holds a cue, ASCII letters compared case-blind, with no ASCII
// letter or digit running on at a cue's ends that are letters or digits.
bool has_cue(std::string_view text);

// Tokens of the hidden section, in document order, section id 4, with token flag 3
// set on every one.
std::vector<LayoutToken> hidden_section(const Tokenizer& tokenizer, const features::NormalizedText& hidden);

}  // namespace tokenize
