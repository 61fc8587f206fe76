#pragma once
// Where a text may be cut so that encoding the two sides apart gives exactly the
// tokens (and offsets) of encoding it whole. This lets a caller that wants only the
// first or the last tokens of a long text encode a bounded window of it.
//
// A cut lies between two characters that every normaliser step maps on its own
// whatever surrounds them (printable ASCII and CJK ideographs, under the steps
// BertNormalizer, Lowercase, StripAccents and the four Unicode forms), before a
// third such character or the end of the text; there the first pre-tokenizer step
// that decides must always start a new piece, and no added token may match across
// the cut or reach over it by its strip or single-word flags. Definitions with a
// step whose effect reaches further (Strip, Replace, Prepend, a regex Split before
// any deciding step, a prefix space, no pre-tokenizer) allow no cut at all.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tokenize/tokenizer_json_text.h"

namespace tokenizer_json {

class Normalizer;

// What the cut rule needs to know of one added token.
struct AddedTokenText {
  std::u32string content;  // as it is matched: normalised for a normalised token
  bool normalized, single_word, lstrip, rstrip;
};

// One pre-tokenizer step, as far as cutting is concerned.
struct CutStep {
  // Opaque: any other step, which must not be reached before a piece has started.
  enum class Kind { Bert, WhitespaceSplit, Whitespace, CharSplit, Metaspace, ByteLevel, Opaque };
  enum class Match { Punctuation, Numeric, Delimiter };  // what a CharSplit step splits on
  Kind kind;
  Match match = Match::Punctuation;
  SplitBehavior behavior = SplitBehavior::Isolated;
  char32_t ch = 0;        // the delimiter, or the Metaspace replacement
  bool prefix = false;    // Metaspace prepends always; ByteLevel adds a prefix space
  bool split = false;     // Metaspace splits; ByteLevel uses its pattern
};

class CutRule {
 public:
  // Nothing when the definition allows no cut. `normalizer` is the loaded normaliser
  // of `normalizer_config` (null when there is none); it must outlive the rule.
  static std::optional<CutRule> from_config(const nlohmann::json& normalizer_config,
                                            const nlohmann::json& pre_tokenizer_config,
                                            const Normalizer* normalizer,
                                            const std::vector<AddedTokenText>& added);

  // Whether valid UTF-8 `text` may be cut before byte `pos` (0 < pos < size).
  bool allows(std::string_view text, std::size_t pos) const;

 private:
  // First and last character that a character normalises to, when it does so on
  // its own whatever surrounds it; nothing for any other character.
  std::optional<std::pair<char32_t, char32_t>> normalised_ends(char32_t c) const;
  std::optional<std::pair<char32_t, char32_t>> normalise_alone(char32_t c) const;
  bool added_tokens_allow(char32_t prev, char32_t cur, char32_t last, char32_t first) const;
  bool pre_tokenizer_splits(char32_t last, char32_t first) const;

  const Normalizer* normalizer_ = nullptr;
  std::array<std::optional<std::pair<char32_t, char32_t>>, 128> ascii_{};
  std::vector<CutStep> steps_;
  std::unordered_set<char32_t> raw_inner_, normalized_inner_;  // characters inside a token, not first
  bool raw_lstrip_ = false, raw_rstrip_ = false, raw_single_word_ = false;
  bool normalized_lstrip_ = false, normalized_rstrip_ = false, normalized_single_word_ = false;
};

}  // namespace tokenizer_json
