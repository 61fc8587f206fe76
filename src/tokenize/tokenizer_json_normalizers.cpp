/*
 * Builds the normalizer steps of a tokenizer.json config and applies them to one Piece in place,
 * rewriting its characters while keeping each output character tied to where it came from.
 * parse_normalizer reads "type", builds one step (recursing for Sequence), and turns JSON errors
 * into InvalidInput and unknown types into Unsupported. Steps that change how many characters
 * there are mostly go through shared helpers (transform, map_chars, filter_chars, replace_ranges,
 * prepend); Strip trims chars and align itself, and Bert's cleaning replaces characters one for
 * one. The Unicode forms decompose with ICU, reorder marks and may recompose, carrying per
 * character how many characters it adds or removes.
 */
#include "tokenize/tokenizer_json_normalizers.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tokenize/tokenizer_json_regex.h"
#include "tokenize/tokenizer_json_unicode.h"

namespace tokenizer_json {

namespace {

using json = nlohmann::json;

// ---- Unicode normalisation forms, keeping each character's origin ----

struct Decomposed {
  char32_t c;
  // How many characters this entry adds: 0 when it takes an input character's place, 1 when a
  // decomposition inserted it, and negative once compose has absorbed marks into it.
  int change;
  // Canonical combining class from ICU: 0 marks a starter, and runs of nonzero classes are
  // reordered and checked for blocking.
  uint8_t ccc;
};

// compat picks the K forms and compose the C forms.
const icu::Normalizer2& instance(bool compat, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compat ? (compose ? icu::Normalizer2::getNFKCInstance(status)
                                                : icu::Normalizer2::getNFKDInstance(status))
                                     : (compose ? icu::Normalizer2::getNFCInstance(status)
                                                : icu::Normalizer2::getNFDInstance(status));
  return *n;  // ICU's built-in data: cannot fail once linked
}

// Full decomposition of each character (its first character replaces it, the rest
// are inserted), then the canonical reordering of combining marks, which carries
// each mark's change along.
std::vector<Decomposed> decompose(const std::u32string& chars, bool compat) {
  const icu::Normalizer2& nd = instance(compat, false);
  std::vector<Decomposed> out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    // ASCII characters have no decomposition and class 0, so ICU is skipped for them.
    if (c < 0x80) {
      out.push_back({c, 0, 0});
      continue;
    }
    icu::UnicodeString src(static_cast<UChar32>(c));
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString d = nd.normalize(src, status);
    // If ICU fails, the character is kept undecomposed.
    if (U_FAILURE(status)) d = src;
    // Only the first character of a decomposition takes the input character's place. For example,
    // é decomposed to e plus a combining acute gives e with change 0 and the acute with change 1.
    int first = 1;
    for (int32_t i = 0; i < d.length();) {
      UChar32 cp = d.char32At(i);
      i += U16_LENGTH(cp);
      out.push_back({static_cast<char32_t>(cp), first ? 0 : 1,
                     static_cast<uint8_t>(u_getCombiningClass(cp))});
      first = 0;
    }
  }
  // Canonical ordering: each maximal run of nonzero classes is stable-sorted by class. Marks of
  // equal class keep their order, and each mark carries its change with it.
  for (size_t i = 0; i < out.size();) {
    if (out[i].ccc == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < out.size() && out[j].ccc != 0) ++j;
    std::stable_sort(out.begin() + static_cast<ptrdiff_t>(i), out.begin() + static_cast<ptrdiff_t>(j),
                     [](const Decomposed& a, const Decomposed& b) { return a.ccc < b.ccc; });
    i = j;
  }
  return out;
}

// Canonical composition; a composed character absorbs the changes of the marks it
// takes in, and each absorbed mark counts as one more removed character.
std::vector<Decomposed> compose(std::vector<Decomposed> in) {
  // Only canonical pairs are composed, for NFKC as well, since decompose already applied the
  // compatibility mappings.
  const icu::Normalizer2& nc = instance(false, true);
  std::vector<Decomposed> out;
  out.reserve(in.size());
  // Index in out of the last starter, the only character that can absorb later ones. It stays -1
  // until the first class-0 character, so leading marks are kept as they are.
  ptrdiff_t starter = -1;
  int last_ccc = -1;  // class of the last character kept after the starter; -1: none
  for (const Decomposed& d : in) {
    if (starter >= 0) {
      // A candidate is blocked when a kept character between it and the starter has class 0 or a
      // class at least its own. A character right after the starter (last_ccc -1) is never
      // blocked, which also lets two starters combine.
      bool blocked = last_ccc != -1 && (last_ccc == 0 || last_ccc >= d.ccc);
      if (!blocked) {
        UChar32 composite = nc.composePair(static_cast<UChar32>(out[static_cast<size_t>(starter)].c),
                                           static_cast<UChar32>(d.c));
        if (composite >= 0) {
          Decomposed& s = out[static_cast<size_t>(starter)];
          s.c = static_cast<char32_t>(composite);
          // The absorbed character's change moves to the composite, less one for its own removal.
          // An e (0) and an inserted acute (1) give é with 0; an input e followed by a separate
          // combining acute (both 0) gives é with -1.
          s.change += d.change - 1;
          continue;
        }
      }
    }
    // A class-0 character that did not combine becomes the new starter and clears the blocking
    // state; starter takes the index it will have once pushed.
    if (d.ccc == 0) {
      starter = static_cast<ptrdiff_t>(out.size());
      last_ccc = -1;
    } else {
      last_ccc = d.ccc;
    }
    out.push_back(d);
  }
  return out;
}

class UnicodeForm : public Normalizer {
 public:
  UnicodeForm(bool compat, bool compose) : compat_(compat), compose_(compose) {}
  core::Result<void> apply(Piece& piece) const override {
    // ASCII text is unchanged by all four forms, so no edits are built for it.
    bool ascii = std::all_of(piece.chars.begin(), piece.chars.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) return {};
    std::vector<Decomposed> d = decompose(piece.chars, compat_);
    if (compose_) d = compose(std::move(d));
    std::vector<Edit> edits;
    edits.reserve(d.size());
    // Each output character becomes one edit carrying its change, given to transform in output
    // order.
    for (const Decomposed& x : d) edits.push_back({x.c, x.change});
    transform(piece, edits);
    return {};
  }

 private:
  bool compat_, compose_;
};

// Bert's accent stripping reuses NFD; apply always succeeds, so its result is dropped.
void nfd(Piece& piece) { (void)UnicodeForm(false, false).apply(piece); }

void lowercase(Piece& piece) {
  map_chars(piece, [](char32_t c, std::u32string& out) { uni::append_lower(out, c); });
}

class Lowercase : public Normalizer {
 public:
  core::Result<void> apply(Piece& piece) const override {
    lowercase(piece);
    return {};
  }
};

// Unlike BERT's accent stripping, this removes spacing and enclosing marks too.
class StripAccents : public Normalizer {
 public:
  core::Result<void> apply(Piece& piece) const override {
    filter_chars(piece, [](char32_t c) { return !uni::is_mark(c); });
    return {};
  }
};

class Strip : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  core::Result<void> apply(Piece& piece) const override {
    size_t n = piece.chars.size();
    size_t lead = 0, trail = 0;
    // Trailing whitespace is counted only within what the leading run left, so an all-whitespace
    // piece ends with lead = n and trail 0 and becomes empty. With both sides set, "  ab " gives
    // lead 2, trail 1 and chars "ab".
    if (left_) while (lead < n && uni::is_whitespace(piece.chars[lead])) ++lead;
    if (right_) while (trail < n - lead && uni::is_whitespace(piece.chars[n - 1 - trail])) ++trail;
    piece.chars = piece.chars.substr(lead, n - lead - trail);
    // align is trimmed by the same counts: trail from the end first, then lead from the front.
    piece.align.erase(piece.align.end() - static_cast<ptrdiff_t>(trail), piece.align.end());
    piece.align.erase(piece.align.begin(), piece.align.begin() + static_cast<ptrdiff_t>(lead));
    return {};
  }

 private:
  bool left_, right_;
};

class Prepend : public Normalizer {
 public:
  explicit Prepend(std::u32string text) : text_(std::move(text)) {}
  core::Result<void> apply(Piece& piece) const override {
    prepend(piece, text_);
    return {};
  }

 private:
  std::u32string text_;
};

class Replace : public Normalizer {
 public:
  Replace(Regex re, std::u32string content) : re_(std::move(re)), content_(std::move(content)) {}
  core::Result<void> apply(Piece& piece) const override {
    // Only the matched cuts are replaced by content; the text between matches stays.
    auto cuts = HALVESTA_TRY(cut_regex(piece, re_, false));
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const Cut& c : cuts) {
      if (c.is_match) ranges.emplace_back(c.start, c.end);
    }
    replace_ranges(piece, ranges, content_);
    return {};
  }

 private:
  Regex re_;
  std::u32string content_;
};

class Bert : public Normalizer {
 public:
  Bert(bool clean, bool chinese, bool strip_accents, bool lower)
      : clean_(clean), chinese_(chinese), strip_accents_(strip_accents), lower_(lower) {}
  core::Result<void> apply(Piece& piece) const override {
    if (clean_) {
      filter_chars(piece, [](char32_t c) {
        // Tab, newline and carriage return survive cleaning, while NUL, U+FFFD and the other BERT
        // control characters are dropped.
        if (c == '\t' || c == '\n' || c == '\r') return true;
        return !(c == 0 || c == 0xFFFD || uni::is_bert_control(c));
      });
      // Those three survivors and every other whitespace character become a plain space one for
      // one, so no alignment edit is needed.
      for (char32_t& c : piece.chars) {
        if (c == '\t' || c == '\n' || c == '\r' || uni::is_whitespace(c)) c = ' ';
      }
    }
    // The edit pass runs only when the piece holds at least one CJK ideograph.
    if (chinese_ && std::any_of(piece.chars.begin(), piece.chars.end(), uni::is_cjk_ideograph)) {
      std::vector<Edit> edits;
      edits.reserve(piece.chars.size() + 8);
      for (char32_t c : piece.chars) {
        if (uni::is_cjk_ideograph(c)) {
          // The leading space takes the ideograph's place (change 0), and the ideograph and the
          // trailing space count as inserted. So "a中b" becomes "a 中 b", with two characters added
          // per ideograph.
          edits.push_back({U' ', 0});
          edits.push_back({c, 1});
          edits.push_back({U' ', 1});
        } else {
          edits.push_back({c, 0});
        }
      }
      transform(piece, edits);
    }
    // Accents are removed by decomposing with NFD and dropping nonspacing marks, so é becomes e.
    // This runs after the Chinese pass and before lowercasing.
    if (strip_accents_) {
      nfd(piece);
      filter_chars(piece, [](char32_t c) { return !uni::is_mark_nonspacing(c); });
    }
    if (lower_) lowercase(piece);
    return {};
  }

 private:
  bool clean_, chinese_, strip_accents_, lower_;
};

class Sequence : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  core::Result<void> apply(Piece& piece) const override {
    for (const auto& s : steps_) {
      HALVESTA_TRY(s->apply(piece));
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

// Reads an optional boolean: a missing or null key gives fallback, and any other non-boolean
// throws, which parse_normalizer turns into InvalidInput.
bool flag(const json& config, const char* key, bool fallback) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw std::runtime_error(std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

// get throws on a non-string value, and parse_normalizer's catch turns that into InvalidInput as
// well.
std::u32string u32(const json& v) { return core::text::decode_utf8(v.get<std::string>()); }

}  // namespace

core::Result<Regex> parse_pattern(const json& pattern) {
  // A String pattern is escaped so that every character matches literally. It wins when both keys
  // are present.
  if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string()) {
    return Regex::compile(escape_literal(pattern["String"].get<std::string>()));
  }
  if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string()) {
    return Regex::compile(pattern["Regex"].get<std::string>());
  }
  // Also reached for a pattern that is not an object.
  return core::Error(core::ErrorKind::InvalidInput, "pattern is neither String nor Regex");
}

core::Result<std::unique_ptr<Normalizer>> parse_normalizer(const json& config) {
  if (!config.is_object() || !config.contains("type") || !config["type"].is_string()) {
    return core::Error(core::ErrorKind::InvalidInput, "normalizer without a type");
  }
  const std::string type = config["type"].get<std::string>();
  // config.at throws on a missing key and get throws on a wrong JSON type. Both, and flag's
  // errors, end in the catch below as InvalidInput naming the type.
  try {
    if (type == "Sequence") {
      std::vector<std::unique_ptr<Normalizer>> steps;
      const json& list = config.at("normalizers");
      if (!list.is_array()) return core::Error(core::ErrorKind::InvalidInput, "normalizer Sequence without a list");
      for (const json& s : list) {
        // An error in a nested step is returned unchanged, without this Sequence's type added.
        auto n = HALVESTA_TRY(parse_normalizer(s));
        steps.push_back(std::move(n));
      }
      return std::unique_ptr<Normalizer>(new Sequence(std::move(steps)));
    }
    if (type == "BertNormalizer") {
      // strip_accents defaults to the value of lowercase, so a config that only turns lowercase
      // off also keeps its accents.
      bool lower = flag(config, "lowercase", true);
      return std::unique_ptr<Normalizer>(new Bert(flag(config, "clean_text", true),
                                                  flag(config, "handle_chinese_chars", true),
                                                  flag(config, "strip_accents", lower), lower));
    }
    if (type == "Lowercase") return std::unique_ptr<Normalizer>(new Lowercase());
    if (type == "NFC") return std::unique_ptr<Normalizer>(new UnicodeForm(false, true));
    if (type == "NFD") return std::unique_ptr<Normalizer>(new UnicodeForm(false, false));
    if (type == "NFKC") return std::unique_ptr<Normalizer>(new UnicodeForm(true, true));
    if (type == "NFKD") return std::unique_ptr<Normalizer>(new UnicodeForm(true, false));
    if (type == "StripAccents") return std::unique_ptr<Normalizer>(new StripAccents());
    if (type == "Strip") {
      return std::unique_ptr<Normalizer>(new Strip(flag(config, "strip_left", true), flag(config, "strip_right", true)));
    }
    if (type == "Prepend") return std::unique_ptr<Normalizer>(new Prepend(u32(config.at("prepend"))));
    if (type == "Replace") {
      auto re = HALVESTA_TRY(parse_pattern(config.at("pattern")));
      return std::unique_ptr<Normalizer>(new Replace(std::move(re), u32(config.at("content"))));
    }
  } catch (const std::exception& e) {
    return core::Error(core::ErrorKind::InvalidInput, "normalizer " + type + ": " + e.what());
  }
  // Reached for any string type not matched above.
  return core::Error(core::ErrorKind::Unsupported, "unsupported normalizer " + type);
}

}  // namespace tokenizer_json
