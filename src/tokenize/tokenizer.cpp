/*
 * Loads a tokenizer definition, checks that each special token sits at its fixed id, and turns
 * words of normalised text into LayoutTokens whose spans point back into that text. next_word
 * reads one word out of NormalizedText through a CharCursor that seek_chars moves, so a walk over
 * the words in order costs about one pass over the text, as long as the same cursor is passed to
 * every call. Each word goes through build_word, which prepends its separator and breaks up
 * special-token texts; the Tokenizer encodes it, and append_tokens maps each token's character
 * offsets back to stream positions. The stream walkers and encode_capped stop on a token budget
 * and cut the last word with encode_word_head.
 */
#include "tokenize/tokenizer.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "tokenize/reserved_tokens.h"

namespace tokenize {

namespace {

// Prefixes of special-token texts that a "[" in a message may start.
constexpr std::array<std::string_view, 15> SPECIAL_PREFIXES = {
    "CLS", "SEP", "PAD", "MASK", "HDR", "ATT", "URL", "HID", "BODY", "K:", "A:", "F:", "B:", "UF:", "AF:"};

// substr clamps at the end, so a `rest` shorter than a prefix simply fails to match it.
bool starts_special_prefix(std::string_view rest) {
  for (std::string_view p : SPECIAL_PREFIXES) {
    if (rest.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Returns the byte offset where the first bad sequence starts, or s.size() when there is none.
// next_scalar gives REPLACEMENT both for a bad sequence and for a genuine U+FFFD, so the two are
// told apart by the bytes it consumed.
size_t first_invalid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t before = pos;
    char32_t c = core::text::next_scalar(s, pos);
    if (c == core::text::REPLACEMENT) {
      // A real U+FFFD is three bytes EF BF BD; anything else was invalid.
      if (pos - before != 3 || s.substr(before, 3) != "\xEF\xBF\xBD") return before;
    }
  }
  return s.size();
}

}  // namespace

core::Result<Tokenizer> load_tokenizer(const std::filesystem::path& path) {
  auto text = HALVESTA_TRY(core::read_file(path), "load tokenizer " + path.string());
  return load_tokenizer_text(text, path);
}

// Each special token must map to the id equal to its index in SPECIAL_TOKENS. The first token that
// is missing or at another id fails the load.
core::Result<Tokenizer> load_tokenizer_text(std::string_view text, const std::filesystem::path& path) {
  const std::string where = "load tokenizer " + path.string();
  if (!core::text::is_valid_utf8(text)) {
    return core::Error(core::ErrorKind::InvalidInput, "invalid UTF-8 at byte " + std::to_string(first_invalid_utf8(text)))
        .context(where);
  }
  auto tokenizer = HALVESTA_TRY(Tokenizer::from_json(text), where);
  for (size_t id = 0; id < SPECIAL_TOKENS.size(); ++id) {
    const std::string text_of(SPECIAL_TOKENS[id]);
    auto found = tokenizer.token_to_id(SPECIAL_TOKENS[id]);
    if (!found) return core::Error(core::ErrorKind::Unsupported, "tokenizer lacks special token " + text_of);
    if (*found != id) {
      return core::Error(core::ErrorKind::Unsupported, "tokenizer has " + text_of + " at id " + std::to_string(*found) +
                         ", the contract fixes " + std::to_string(id));
    }
  }
  return tokenizer;
}

namespace {

struct TextEncoding {
  std::vector<uint32_t> ids;
  std::vector<CharSpan> offsets;  // characters of the encoded text
};

// The text that encode_word hands to the tokenizer, with what it takes to map a
// character of it back to the stream: the separator's entry is empty, and each
// inserted space maps where the "[" before it does. Kept as positions rather than
// one entry per character, so a long word costs no more than its own text.
struct BuiltWord {
  std::string text;
  size_t separator = 0;          // characters in front of the word: 0 or 1
  std::vector<size_t> inserted;  // character indexes of the inserted spaces, ascending
  size_t chars = 0;              // characters of `text`

  // Stream index of character `i` (separator <= i < chars) of `text`, counted from
  // the word's start.
  size_t word_index(size_t i) const {
    // upper_bound counts the inserted spaces at or before i, and those are subtracted along with
    // the separator. Example: "[CLS]" with no separator becomes "[ CLS]" with inserted {1}. For i
    // = 2 ('C') this gives 2 - 0 - 1 = 1. For i = 1 (the space) it gives 0, the '['.
    const auto before = static_cast<size_t>(std::upper_bound(inserted.begin(), inserted.end(), i) - inserted.begin());
    return i - separator - before;
  }
};

BuiltWord build_word(const WordPiece& piece) {
  BuiltWord b;
  b.text.reserve(piece.word_text.size() + 4);
  if (piece.separator) {
    core::text::append_utf8(b.text, *piece.separator);
    b.separator = 1;
  }
  size_t chars = b.separator;
  const std::string_view w = piece.word_text;
  size_t copied = 0;  // the word is copied in runs between inserted spaces
  // n is the UTF-8 length of the lead byte, capped so that a sequence cut short at the word's end
  // cannot step past it.
  for (size_t pos = 0; pos < w.size(); ++chars) {
    size_t n = std::min(core::text::utf8_sequence_length(static_cast<unsigned char>(w[pos])), w.size() - pos);
    // The run up to and including the '[' is copied, then the space. The pre-increment gives the
    // space the index right after the '[', and the loop's own ++chars then counts the character
    // after the space.
    if (w[pos] == '[' && starts_special_prefix(w.substr(pos + 1))) {
      b.text.append(w.substr(copied, pos + n - copied));
      b.text.push_back(' ');
      copied = pos + n;
      b.inserted.push_back(++chars);
    }
    pos += n;
  }
  b.text.append(w.substr(copied));
  b.chars = chars;
  return b;
}

void append_tokens(const BuiltWord& built, const WordPiece& piece, const TextEncoding& enc, int64_t section,
                   std::vector<LayoutToken>& out) {
  // Offsets are clamped to the word's characters and pushed past the separator. A token made only
  // of the separator (s >= e) therefore gets no span, and a token that merges separator and word
  // starts at the word. Example: " hi" with token [0,3) gives s = 1, e = 3, and span start+0 to
  // start+2.
  for (size_t i = 0; i < enc.ids.size(); ++i) {
    auto [s, e] = enc.offsets[i];
    e = std::min(e, built.chars);
    s = std::max(s, built.separator);
    LayoutToken t;
    if (piece.start_char && s < e) {
      t.span = CharSpan{*piece.start_char + built.word_index(s), *piece.start_char + built.word_index(e - 1) + 1};
    }
    t.stream_id = section;
    t.token_flags = {piece.word_flags[0], piece.word_flags[1], piece.word_flags[2], 0};
    t.token_id = enc.ids[i];
    out.push_back(t);
  }
}

template <typename Encode>
void encode_built(const WordPiece& piece, int64_t section, std::vector<LayoutToken>& out, Encode encode) {
  const BuiltWord built = build_word(piece);
  // An empty text never reaches the tokenizer, and a failed encode drops the word silently.
  if (built.text.empty()) return;
  core::Result<tokenizer_json::Encoding> enc = encode(std::string_view(built.text));
  if (!enc) return;
  append_tokens(built, piece, TextEncoding{std::move(enc->ids), std::move(enc->offsets)}, section, out);
}

}  // namespace

void encode_word(const Tokenizer& tokenizer, const WordPiece& piece, int64_t section,
                 std::vector<LayoutToken>& out) {
  encode_built(piece, section, out, [&](std::string_view text) { return tokenizer.encode(text); });
}

bool encode_word_head(const Tokenizer& tokenizer, const WordPiece& piece, int64_t section, size_t limit,
                      std::vector<LayoutToken>& out) {
  const size_t first = out.size();
  // One token more than asked tells whether the word goes on.
  const size_t ask = limit == SIZE_MAX ? limit : limit + 1;
  encode_built(piece, section, out, [&](std::string_view text) { return tokenizer.encode_head(text, ask); });
  if (out.size() - first <= limit) return false;
  out.resize(first + limit);
  return true;
}

void encode_word_tail(const Tokenizer& tokenizer, const WordPiece& piece, int64_t section, size_t limit,
                      std::vector<LayoutToken>& out) {
  encode_built(piece, section, out, [&](std::string_view text) { return tokenizer.encode_tail(text, limit); });
}

std::vector<uint32_t> encode_capped(const Tokenizer& tokenizer, std::string_view text, size_t cap) {
  std::vector<LayoutToken> tokens;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    bool line_feed = false;
    // A run of spaces and line feeds becomes one separator: a line feed if the run holds any,
    // otherwise a space. The first word gets none, even after leading blanks.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) {
      line_feed |= text[pos] == '\n';
      ++pos;
    }
    if (pos >= text.size()) break;
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    // This is tested before each word, and encode_word_head gets only the room left, so the result
    // never exceeds cap.
    if (tokens.size() >= cap) break;
    WordPiece piece;
    piece.word_text = text.substr(pos, end - pos);
    if (!first) piece.separator = line_feed ? U'\n' : U' ';
    encode_word_head(tokenizer, piece, 0, cap - tokens.size(), tokens);
    first = false;
    pos = end;
  }
  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (const LayoutToken& t : tokens) ids.push_back(t.token_id);
  return ids;
}

size_t seek_chars(CharCursor& cursor, size_t target) {
  const std::string_view t = cursor.cursor_text;
  // Forward steps use the lead byte's sequence length, and backward steps skip continuation bytes
  // (10xxxxxx). Both stop at the text's ends, so a target past the end leaves char_index short of
  // it, which next_word's assert catches.
  while (cursor.char_index < target && cursor.byte_offset < t.size()) {
    cursor.byte_offset += std::min(core::text::utf8_sequence_length(static_cast<unsigned char>(t[cursor.byte_offset])),
                                   t.size() - cursor.byte_offset);
    ++cursor.char_index;
  }
  while (cursor.char_index > target && cursor.byte_offset > 0) {
    --cursor.byte_offset;
    while (cursor.byte_offset > 0 && (static_cast<unsigned char>(t[cursor.byte_offset]) & 0xC0) == 0x80) {
      --cursor.byte_offset;
    }
    --cursor.char_index;
  }
  return cursor.byte_offset;
}

WordPiece next_word(const features::NormalizedText& text, size_t index, CharCursor& cursor) {
  assert(index < text.words.size());
  const features::TextWord& word = text.words[index];
  WordPiece piece;
  // Every word after the first gets a separator, even a word directly touching the previous one.
  // The separator is a line feed only when the character just before the word is '\n'.
  if (index > 0) {
    bool line_feed = false;
    if (word.start > 0) {
      size_t before = seek_chars(cursor, static_cast<size_t>(word.start) - 1);
      line_feed = before < text.text.size() && text.text[before] == '\n';
    }
    piece.separator = line_feed ? U'\n' : U' ';
  }
  // Seeking start - 1, then start, then end keeps the cursor moving forward across words taken in
  // order.
  size_t b_start = seek_chars(cursor, static_cast<size_t>(word.start));
  size_t b_end = seek_chars(cursor, static_cast<size_t>(word.end));
  // A range running past the text would otherwise come back silently shortened.
  assert(word.start <= word.end && cursor.char_index == word.end);
  piece.start_char = static_cast<size_t>(word.start);
  piece.word_text = std::string_view(text.text).substr(b_start, b_end - b_start);
  piece.word_flags = {static_cast<uint8_t>(word.confusable), static_cast<uint8_t>(word.mixed_script),
                      static_cast<uint8_t>(word.in_link)};
  return piece;
}

StreamTokens encode_stream(const Tokenizer& tokenizer, const features::NormalizedText& text,
                           int64_t section, size_t budget) {
  StreamTokens out;
  CharCursor cursor{text.text, 0, 0};
  // next_word runs before the budget test so the cursor stays in step with i. Testing only between
  // words lets the last word overrun the budget.
  for (size_t i = 0; i < text.words.size(); ++i) {
    WordPiece piece = next_word(text, i, cursor);
    if (out.tokens.size() >= budget) return out;
    encode_word(tokenizer, piece, section, out.tokens);
  }
  out.complete = true;
  return out;
}

StreamTokens encode_stream_head(const Tokenizer& tokenizer, const features::NormalizedText& text,
                                int64_t section, size_t keep) {
  StreamTokens out;
  CharCursor cursor{text.text, 0, 0};
  for (size_t i = 0; i < text.words.size(); ++i) {
    // keep - out.tokens.size() cannot wrap, because encode_word_head never leaves more than its
    // limit. A true return means a word was cut, or that another token follows once keep is full,
    // so complete stays false.
    if (encode_word_head(tokenizer, next_word(text, i, cursor), section, keep - out.tokens.size(), out.tokens)) {
      return out;
    }
  }
  out.complete = true;
  return out;
}

}  // namespace tokenize
