#include "features/normalize.h"

#include <algorithm>

#include "core/text.h"
#include "features/data.h"
#include "features/skeleton.h"
#include "render/rendered.h"

namespace features::normalize {
namespace {

std::string remove_link_markers(std::string_view text, uint64_t& count) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = core::text::next_scalar(text, pos);
    if (c == LINK_OPEN || c == LINK_CLOSE) {
      ++count;
      continue;
    }
    core::text::append_utf8(out, c);
  }
  return out;
}

bool holds_marker(std::string_view text) {
  // U+F8F0 and U+F8F1 are EF A3 B0 and EF A3 B1 in UTF-8.
  return text.find("\xEF\xA3\xB0") != std::string_view::npos || text.find("\xEF\xA3\xB1") != std::string_view::npos;
}

// Walks the words of `text`: runs of characters between white space, with the
// link markers of Marked mode taken out of them. For each word, `emit` gets its
// text (valid until the next call), whether some character lay inside link text,
// and the separator that precedes it when it is not the first: a line feed
// after two or more line feeds, else a space. Nothing is kept between words, so
// a long text costs no list of words.
template <typename Emit>
void for_each_word(std::string_view text, NormalizeMode mode, Emit&& emit) {
  std::string current;
  bool in_word = false;
  bool in_link = false;
  bool had_word = false;
  char separator = ' ';
  uint64_t newlines = 0;
  uint64_t depth = 0;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = core::text::next_scalar(text, pos);
    if (mode == NormalizeMode::Marked && (c == LINK_OPEN || c == LINK_CLOSE)) {
      if (c == LINK_OPEN) {
        ++depth;
      } else if (depth > 0) {
        --depth;
      }
      continue;
    }
    if (core::text::is_space(c)) {
      if (in_word) {
        emit(std::string_view(current), in_link, separator);
        had_word = true;
        current.clear();
        in_word = false;
        newlines = 0;
      }
      if (c == U'\n') ++newlines;
      continue;
    }
    if (!in_word) {
      in_word = true;
      in_link = false;
      separator = had_word && newlines >= 2 ? '\n' : ' ';
      newlines = 0;
    }
    core::text::append_utf8(current, c);
    if (depth > 0) in_link = true;
  }
  if (in_word) emit(std::string_view(current), in_link, separator);
}

struct WordCount {
  size_t words = 0;
  size_t joined_bytes = 0;  // the words joined by single separators
};

WordCount count_words(std::string_view text, NormalizeMode mode) {
  WordCount n;
  for_each_word(text, mode, [&n](std::string_view w, bool, char) {
    n.joined_bytes += w.size() + (n.words > 0 ? 1 : 0);
    ++n.words;
  });
  return n;
}

// The scalars of a valid UTF-8 word, one at a time, without a decoded copy of
// it (a word can be the whole text).
template <typename Visit>
void for_each_scalar(std::string_view utf8, Visit&& visit) {
  for (size_t pos = 0; pos < utf8.size();) visit(core::text::next_scalar(utf8, pos));
}

bool has_confusable_letter(std::string_view word) {
  bool found = false;
  for_each_scalar(word, [&found](char32_t c) { found = found || (c > 0x7F && is_confusable_letter(c)); });
  return found;
}

// Whether the letters seen so far come from two or more script classes.
class ScriptMix {
 public:
  void add(char32_t c) {
    ScriptClass cls;
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
      cls = ScriptClass::Latin;
    } else if (c < 0x00AA || !core::text::is_alphabetic(c)) {
      return;
    } else {
      cls = script_class(c);
      if (cls == ScriptClass::None) return;
    }
    if (seen_ == ScriptClass::None) {
      seen_ = cls;
    } else if (cls != seen_) {
      mixed_ = true;
    }
  }
  bool mixed() const { return mixed_; }

 private:
  ScriptClass seen_ = ScriptClass::None;
  bool mixed_ = false;
};

bool disguises_brand(std::string_view sender_label, std::string_view word) {
  const std::string_view t = trim_punctuation(word);
  if (data::is_disguised_brand(sender_label, t)) return true;
  size_t start = 0;
  for (;;) {
    const size_t dot = t.find('.', start);
    if (data::is_disguised_brand(sender_label, t.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

}  // namespace

bool is_confusable_letter(char32_t c) {
  return std::binary_search(CONFUSABLE_LETTERS.begin(), CONFUSABLE_LETTERS.end(), c);
}

ScriptClass script_class(char32_t c) {
  struct Range {
    char32_t first, last;
    ScriptClass cls;
  };
  static constexpr Range RANGES[] = {
      {U'A', U'Z', ScriptClass::Latin},         {U'a', U'z', ScriptClass::Latin},
      {0x00C0, 0x024F, ScriptClass::Latin},     {0x0370, 0x03FF, ScriptClass::Greek},
      {0x0400, 0x052F, ScriptClass::Cyrillic},  {0x0530, 0x058F, ScriptClass::Armenian},
      {0x0590, 0x05FF, ScriptClass::Hebrew},    {0x0600, 0x06FF, ScriptClass::Arabic},
      {0x0750, 0x077F, ScriptClass::Arabic},    {0x0E00, 0x0E7F, ScriptClass::Thai},
      {0x1100, 0x11FF, ScriptClass::Hangul},    {0x1E00, 0x1EFF, ScriptClass::Latin},
      {0x1F00, 0x1FFF, ScriptClass::Greek},     {0x3040, 0x309F, ScriptClass::Hiragana},
      {0x30A0, 0x30FF, ScriptClass::Katakana},  {0x3400, 0x4DBF, ScriptClass::Han},
      {0x4E00, 0x9FFF, ScriptClass::Han},       {0xAC00, 0xD7AF, ScriptClass::Hangul},
  };
  for (const auto& r : RANGES)
    if (c >= r.first && c <= r.last) return r.cls;
  return ScriptClass::None;
}

NormalizedText normalize_text(std::string_view text, NormalizeMode mode, std::string_view sender_label) {
  NormalizedText out;
  std::string visible = render::strip_invisible(text, out.invisible_count, out.tag_text);
  if (mode == NormalizeMode::Plain && holds_marker(visible))
    visible = remove_link_markers(visible, out.invisible_count);
  const std::string nfkc = core::text::nfkc(visible);
  visible = std::string();

  const data::ConfusableMap& confusables = data::get().confusables;
  // Sized up front: a text of many short words would otherwise pass through
  // several copies of the growing list. Folding rarely changes a word's length.
  const WordCount count = count_words(nfkc, mode);
  if (count.words == 0) return out;
  out.words.reserve(count.words);
  out.url_text.reserve(count.joined_bytes);
  out.text.reserve(count.joined_bytes);
  uint64_t offset = 0;
  for_each_word(nfkc, mode, [&](std::string_view w, bool in_link, char separator) {
    if (!out.words.empty()) {
      out.text.push_back(separator);
      out.url_text.push_back(separator);
      ++offset;
    }
    TextWord word;
    word.start = offset;
    word.in_link = in_link;
    out.url_text.append(w);
    ScriptMix mix;
    for_each_scalar(w, [&mix](char32_t c) { mix.add(c); });
    word.mixed_script = mix.mixed();
    const std::string folded = data::fold_confusables(confusables, w);
    out.text.append(folded);
    word.end = word.start + core::text::scalar_count(folded);
    offset = word.end;
    word.confusable = has_confusable_letter(w) && (word.mixed_script || disguises_brand(sender_label, w));
    out.words.push_back(word);
  });
  return out;
}

}  // namespace features::normalize

namespace features {

std::string_view trim_punctuation(std::string_view word) {
  constexpr std::string_view PUNCTUATION = ".,;:!?()[]\"'";
  const size_t first = word.find_first_not_of(PUNCTUATION);
  if (first == std::string_view::npos) return {};
  const size_t last = word.find_last_not_of(PUNCTUATION);
  return word.substr(first, last - first + 1);
}

}  // namespace features
