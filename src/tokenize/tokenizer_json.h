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

  // The first `count` tokens of encode(text), all of them when there are fewer, with
  // the same ids and offsets. Where the definition allows (see CutRule), the text is
  // encoded in windows from its start and no further than those tokens need.
  // `window` fixes the bytes each window spans at least before it looks for a cut;
  // 0 lets the encoder choose (tests use 1 to cut wherever a cut is allowed).
  core::Result<Encoding> encode_head(std::string_view text, std::size_t count, std::size_t window = 0) const;
  // The last `count` tokens of encode(text), offsets counted from the start of the
  // text; windows are taken from its end.
  core::Result<Encoding> encode_tail(std::string_view text, std::size_t count, std::size_t window = 0) const;
  // Whether those two may encode valid UTF-8 `text` apart before byte `pos`.
  bool cuts_at(std::string_view text, std::size_t pos) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tokenizer_json
