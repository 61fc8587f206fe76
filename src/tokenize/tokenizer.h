#pragma once
// Loading a bundle's tokenizer and the encoding steps every section of the model
// input is built from: single words of a message (with special-token
// texts broken up), short capped values, and budgeted walks over normalised text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "features/normalize.h"
#include "tokenize/model_input.h"
#include "tokenize/tokenizer_json.h"

namespace tokenize {

using Tokenizer = tokenizer_json::Tokenizer;

// Reads tokenizer.json and checks that every special token has its contract id.
// Errors: "load tokenizer {path}: {cause}", "tokenizer lacks special token {text}",
// "tokenizer has {text} at id {id}, the contract fixes {id}".
core::Result<Tokenizer> load_tokenizer(const std::filesystem::path& path);
// The same checks on text already read, such as the verified bytes a bundle keeps;
// `path` only names the file in error messages.
core::Result<Tokenizer> load_tokenizer_text(std::string_view text, const std::filesystem::path& path);

// One piece of text for encode_word.
struct WordPiece {
  std::optional<std::size_t> start_char;  // where word_text starts in its stream text
  std::string_view word_text;
  std::optional<char32_t> separator;  // none, U+0020 or U+000A, encoded in front
  std::array<uint8_t, 3> word_flags{};  // confusable, mixed_script, in_link
};

// Encodes a piece and appends one token per id to `out`, with spans mapped back to
// the stream text. Every "[" that starts a special-token prefix ("[CLS", "[K:", ...)
// gets a space after it, so no special token written in a message reaches the
// tokenizer whole. A piece the tokenizer cannot encode appends nothing.
void encode_word(const Tokenizer& tokenizer, const WordPiece& piece, int64_t section,
                 std::vector<LayoutToken>& out);
// The first `limit` tokens that encode_word would append, tokenizing no more of a
// long word than they need where the tokenizer allows it to be cut (its text is
// still copied once); returns whether the word has more tokens than that.
bool encode_word_head(const Tokenizer& tokenizer, const WordPiece& piece, int64_t section, std::size_t limit,
                      std::vector<LayoutToken>& out);
// The last `limit` tokens that encode_word would append, encoded from the word's end.
void encode_word_tail(const Tokenizer& tokenizer, const WordPiece& piece, int64_t section, std::size_t limit,
                      std::vector<LayoutToken>& out);

// At most `cap` ids for the first words of a short value; words are cut at runs of
// spaces and line feeds only.
std::vector<uint32_t> encode_capped(const Tokenizer& tokenizer, std::string_view text, std::size_t cap);

// A position in a UTF-8 text as both a character index and a byte offset.
struct CharCursor {
  std::string_view cursor_text;
  std::size_t char_index = 0;
  std::size_t byte_offset = 0;
};

// Moves the cursor to character `target` (the end of the text at most), stepping
// one character at a time, and returns its byte offset.
std::size_t seek_chars(CharCursor& cursor, std::size_t target);

// Word `index` of `text.words` as a piece, moving `cursor` (over `text.text`).
WordPiece next_word(const features::NormalizedText& text, std::size_t index, CharCursor& cursor);

struct StreamTokens {
  std::vector<LayoutToken> tokens;
  bool complete = false;  // every word was encoded
};

// Encodes words in order until `budget` tokens exist; the budget is tested between
// words, so the list may run over by the last word's tokens.
StreamTokens encode_stream(const Tokenizer& tokenizer, const features::NormalizedText& text,
                           int64_t section, std::size_t budget);

// The first `keep` tokens of the whole stream, as encode_stream without a budget
// would give them, with `complete` telling whether that is all of it. Only as much
// of the text is encoded as those tokens need, however long its words.
StreamTokens encode_stream_head(const Tokenizer& tokenizer, const features::NormalizedText& text,
                                int64_t section, std::size_t keep);

}  // namespace tokenize
