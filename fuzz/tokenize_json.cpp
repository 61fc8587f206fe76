// Fuzzes the tokenizer.json reader and the encoder. The first byte picks the mode:
// 0 reads the rest as a tokenizer definition (and encodes a fixed text with it);
// otherwise the rest is text for one of a few fixed definitions, encoded whole and
// as a word of a message, and its first and last tokens encoded in windows cut
// wherever a cut is allowed, which must be the whole encode's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenize/tokenizer.h"

namespace {

// The first byte modulo five picks one of these definitions: byte 1 picks the second, byte 5 the
// first, byte 6 the second again. Together they cover WordPiece, BPE and Unigram models, byte
// fallback, added tokens with strip and single-word flags, normalizer and pre-tokenizer sequences,
// truncation and padding.
const char* const DEFINITIONS[] = {
    R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "max_input_chars_per_word": 12,
        "vocab": {"[UNK]": 0, "[CLS]": 1, "a": 2, "##b": 3, "ab": 4, "c": 5, "##c": 6}},
       "added_tokens": [{"id": 1, "content": "[CLS]", "normalized": false, "special": true}],
       "normalizer": {"type": "BertNormalizer"}, "pre_tokenizer": {"type": "BertPreTokenizer"}})",
    R"({"model": {"type": "BPE", "vocab": {"\u0120": 0, "a": 1, "b": 2, "\u0120a": 3, "ab": 4}, "merges": ["\u0120 a", "a b"]},
       "added_tokens": [{"id": 4, "content": "ab", "lstrip": true, "rstrip": true, "single_word": true, "normalized": true}],
       "normalizer": {"type": "NFKC"},
       "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": true, "use_regex": true},
       "post_processor": {"type": "ByteLevel", "trim_offsets": true}})",
    R"({"model": {"type": "Unigram", "unk_id": 0, "byte_fallback": true,
        "vocab": [["<unk>", 0.0], ["\u2581", -1.0], ["a", -2.0], ["\u2581a", -1.5], ["<0x41>", -5.0]]},
       "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"},
          {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}, {"type": "Prepend", "prepend": "x"}]},
       "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true},
       "truncation": {"max_length": 40, "direction": "Left"}, "padding": {"strategy": {"Fixed": 8}, "pad_id": 0}})",
    R"({"model": {"type": "BPE", "byte_fallback": true, "vocab": {"a": 0, "b": 1, "ab": 2, "<0xE4>": 3, "<0xB8>": 4, "<0xAD>": 5,
        "\u0120": 6, "<mask>": 7}, "merges": ["a b"]},
       "added_tokens": [{"id": 7, "content": "<mask>", "lstrip": true, "normalized": false, "special": true}],
       "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Lowercase"}]},
       "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Digits", "individual_digits": false},
          {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true}]},
       "post_processor": {"type": "ByteLevel", "trim_offsets": true, "add_prefix_space": true}})",
    R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "max_input_chars_per_word": 8,
        "vocab": {"[UNK]": 0, "a": 1, "=": 2, "##a": 3, "\u4e2d": 4, "\u2260": 5}},
       "added_tokens": [{"id": 6, "content": "a a", "normalized": true}],
       "normalizer": {"type": "NFKC"},
       "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Punctuation", "behavior": "Contiguous"},
          {"type": "BertPreTokenizer"}]}})",
};

// Whether `got` is the first (or last) `n` tokens of `whole`.
bool is_end_of(const tokenizer_json::Encoding& got, const tokenizer_json::Encoding& whole, size_t n, bool first) {
  // Clamping lets a window ask for more tokens than the whole encode has. With n = 6 and a
  // three-token encode, each end must equal all three tokens.
  n = std::min(n, whole.ids.size());
  if (got.ids.size() != n || got.offsets.size() != n) return false;
  // For the tail, the compare starts n from the end: five tokens and n = 2 compare against
  // positions 3 and 4. The clamp above keeps this subtraction from wrapping.
  const size_t from = first ? 0 : whole.ids.size() - n;
  for (size_t i = 0; i < n; ++i) {
    // Offsets must match as well as ids, so a window encode must place its tokens at the same
    // spots in the text as the whole encode does.
    if (got.ids[i] != whole.ids[from + i] || got.offsets[i] != whole.offsets[from + i]) return false;
  }
  return true;
}

const std::vector<tokenize::Tokenizer>& tokenizers() {
  // The tokenizers are built once, on first use, and shared by every later input. The lambda lets
  // the loading loop and its trap run inside the static's initialiser.
  static const std::vector<tokenize::Tokenizer> all = [] {
    std::vector<tokenize::Tokenizer> out;
    for (const char* d : DEFINITIONS) {
      auto t = tokenize::Tokenizer::from_json(d);
      if (!t) __builtin_trap();  // the fixed definitions must load
      out.push_back(std::move(*t));
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no mode byte to read.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    auto tok = tokenize::Tokenizer::from_json(rest);
    // The text mixes an added token, an accented letter, digits and CJK characters, so a loaded
    // definition meets most of its parts. The result is discarded; only a crash counts.
    if (tok) (void)tok->encode("Hello [CLS] w\u00f6rld 123 \u4e2d\u6587");
    return 0;
  }
  const auto& tok = tokenizers()[data[0] % std::size(DEFINITIONS)];
  auto enc = tok.encode(rest);
  // Each id needs exactly one offset.
  if (enc && enc->ids.size() != enc->offsets.size()) __builtin_trap();
  if (enc) {
    // n runs from 0 to 6 and changes with the input size; n = 0 asks for empty windows, which
    // is_end_of accepts only when the window is empty.
    const size_t n = size % 7;
    // A head or tail that fails is not checked; only a window that comes back must match the whole
    // encode.
    auto head = tok.encode_head(rest, n, 1);
    auto tail = tok.encode_tail(rest, n, 1);
    if (head && !is_end_of(*head, *enc, n, true)) __builtin_trap();
    if (tail && !is_end_of(*tail, *enc, n, false)) __builtin_trap();
  }
  std::vector<tokenize::LayoutToken> out;
  // This runs even when the whole encode failed. Any span it returns must be non-empty and end no
  // later than the input size.
  tokenize::encode_word(tok, tokenize::WordPiece{0, rest, U' ', {}}, 5, out);
  for (const auto& t : out) {
    if (t.span && (t.span->first >= t.span->second || t.span->second > size)) __builtin_trap();
  }
  return 0;
}
