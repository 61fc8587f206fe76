#pragma once
// A reader for the published tokenizer.json format and an encoder that gives the
// same ids and character offsets as the reference library.
//
// Supported: the WordPiece, BPE (byte-level included), Unigram and WordLevel
// models; the normalizers BertNormalizer, Lowercase, NFC, NFD, NFKC, NFKD,
// StripAccents, Strip, Replace, Prepend and Sequence; the pre-tokenizers
// BertPreTokenizer, Whitespace, WhitespaceSplit, ByteLevel, Metaspace,
// Punctuation, Digits, CharDelimiterSplit, Split and Sequence; added tokens with
// their single_word, lstrip, rstrip and normalized flags; the offset trimming of
// the ByteLevel and RobertaProcessing post-processors; truncation and padding.
// Anything else is refused at load time rather than encoded differently.
//
// A loaded tokenizer is immutable; encode may run on many threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tokenizer_json {

struct Encoding {
  std::vector<uint32_t> ids;
  // Character offsets (Unicode scalar values, end exclusive) in the encoded text.
  std::vector<std::pair<size_t, size_t>> offsets;
};

class Tokenizer {
 public:
  // Parses the text of a tokenizer.json file.
  static core::Result<Tokenizer> from_json(std::string_view text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The added tokens first, then the model's vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const;

  // Encodes one sequence without adding special tokens; added tokens found in the
  // text stay whole. Invalid UTF-8 reads as U+FFFD.
  core::Result<Encoding> encode(std::string_view text) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tokenizer_json
