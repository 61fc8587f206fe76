#pragma once
// The one normalisation every message text goes through before features or the
// model look at it: invisible characters out, NFKC, words split at white space and
// rejoined with single separators (a line feed for a paragraph break), each word
// flagged for look-alike letters, mixed scripts and link text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace features::normalize {

// How the link-text markers U+F8F0 (open) and U+F8F1 (close) are read.
enum class NormalizeMode : uint8_t {
  Plain = 0,   // removed and counted as invisible characters
  Marked = 1,  // a link nesting depth; never emitted, never counted
};

inline constexpr char32_t LINK_OPEN = U'\uF8F0';
inline constexpr char32_t LINK_CLOSE = U'\uF8F1';

struct TextWord {
  uint64_t start = 0;  // code point offsets into NormalizedText::text
  uint64_t end = 0;
  bool confusable = false;    // look-alike letters used to disguise a word
  bool mixed_script = false;  // letters from two or more script classes
  bool in_link = false;       // some character lay inside link text (Marked only)

  bool operator==(const TextWord&) const = default;
};

struct NormalizedText {
  std::string text;      // words with look-alike letters folded, single separators
  std::string url_text;  // the same words unfolded, for URL extraction
  std::vector<TextWord> words;
  std::string tag_text;  // ASCII decoded from Unicode tag characters
  uint64_t invisible_count = 0;
};

// `sender_label` is the From domain's registrable label, or empty; a word that
// spells the sender's own brand in look-alike letters is not flagged confusable.
NormalizedText normalize_text(std::string_view text, NormalizeMode mode, std::string_view sender_label);

// Code points above U+007F whose single-character confusable prototype is made of
// ASCII letters only and which are letters themselves; sorted ascending.
extern const std::span<const char32_t> CONFUSABLE_LETTERS;
bool is_confusable_letter(char32_t c);

// Script classes for mixed_script; letters outside every class have none.
enum class ScriptClass : uint8_t {
  None, Latin, Greek, Cyrillic, Armenian, Hebrew, Arabic, Thai, Hangul, Hiragana, Katakana, Han
};
ScriptClass script_class(char32_t c);

}  // namespace features::normalize

namespace features {

using normalize::NormalizedText;
using normalize::NormalizeMode;
using normalize::TextWord;

// Strips . , ; : ! ? ( ) [ ] " ' from both ends, as often as they occur.
std::string_view trim_punctuation(std::string_view word);

}  // namespace features
