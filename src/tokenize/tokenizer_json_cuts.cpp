/*
 * Decides whether text may be cut before a byte position and both sides encoded apart with the
 * same ids as encoding it whole. from_config reads the normalizer and pre-tokenizer JSON once. It
 * refuses (nullopt) configs whose effect reaches beyond single characters, flattens the
 * pre-tokenizer into CutSteps and folds the added tokens' characters and flags into sets and
 * booleans. allows then decodes the characters on both sides of a cut and normalises each alone.
 * It passes the cut only when the added-token test and the pre-tokenizer steps both agree.
 */
#include "tokenize/tokenizer_json_cuts.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tokenize/tokenizer_json_normalizers.h"
#include "tokenize/tokenizer_json_unicode.h"

namespace tokenizer_json {

namespace {

using json = nlohmann::json;

// Gives an empty string when config is not an object or has no string "type", and an empty string
// matches no known kind below.
std::string type_of(const json& config) {
  if (!config.is_object()) return {};
  auto it = config.find("type");
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& config, const char* key, bool fallback) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::string text_of(const json& config, const char* key, const char* fallback) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Only a string that decodes to exactly one scalar value counts; "" or a two-character string
// gives nullopt, which leaves its step Opaque.
std::optional<char32_t> single_char(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  std::u32string s = core::text::decode_utf8(it->get<std::string>());
  if (s.size() != 1) return std::nullopt;
  return s[0];
}

// An unknown name gives nullopt, so a Punctuation step carrying one stays Opaque.
std::optional<SplitBehavior> behavior(const std::string& name) {
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return std::nullopt;
}

// The normaliser steps that map printable ASCII and CJK ideographs on their own:
// none of them looks at neighbouring characters across one of those.
bool normalizer_is_local(const json& config) {
  // No normalizer at all changes nothing, so it is local.
  if (config.is_null()) return true;
  const std::string type = type_of(config);
  if (type == "Sequence") {
    auto it = config.find("normalizers");
    // A Sequence without an array is refused like an unknown type.
    if (it == config.end() || !it->is_array()) return false;
    for (const json& step : *it) {
      if (!normalizer_is_local(step)) return false;
    }
    return true;
  }
  // Strip, Replace, Prepend and every unlisted type are refused here.
  return type == "BertNormalizer" || type == "Lowercase" || type == "StripAccents" || type == "NFC" ||
         type == "NFD" || type == "NFKC" || type == "NFKD";
}

// Appends the steps of a pre-tokenizer, flattening sequences.
void add_steps(const json& config, std::vector<CutStep>& out) {
  using Kind = CutStep::Kind;
  const std::string type = type_of(config);
  if (type == "Sequence") {
    auto it = config.find("pretokenizers");
    // A malformed Sequence becomes one Opaque step, which refuses every cut that reaches it.
    if (it == config.end() || !it->is_array()) return out.push_back({Kind::Opaque});
    for (const json& step : *it) add_steps(step, out);
    return;
  }
  // Each unmatched type, and each matched one whose settings fail to parse, stays Opaque.
  CutStep step{Kind::Opaque};
  if (type == "BertPreTokenizer") {
    step.kind = Kind::Bert;
  } else if (type == "WhitespaceSplit") {
    step.kind = Kind::WhitespaceSplit;
  } else if (type == "Whitespace") {
    step.kind = Kind::Whitespace;
  } else if (type == "Punctuation") {
    if (auto b = behavior(text_of(config, "behavior", "Isolated"))) step = {Kind::CharSplit, CutStep::Match::Punctuation, *b};
  } else if (type == "Digits") {
    // Without individual_digits a run of digits stays one piece, so a cut inside "12" comes out
    // Unsafe.
    step = {Kind::CharSplit, CutStep::Match::Numeric,
            flag(config, "individual_digits", false) ? SplitBehavior::Isolated : SplitBehavior::Contiguous};
  } else if (type == "CharDelimiterSplit") {
    if (auto d = single_char(config, "delimiter")) {
      step = {Kind::CharSplit, CutStep::Match::Delimiter, SplitBehavior::Removed, *d};
    }
  } else if (type == "Metaspace") {
    if (auto r = single_char(config, "replacement")) {
      // A prepend_scheme string decides alone, and any value but "always" clears the prefix;
      // add_prefix_space (default true) counts only when that string is absent.
      bool always = true;
      auto scheme = config.find("prepend_scheme");
      if (scheme != config.end() && scheme->is_string()) {
        always = scheme->get<std::string>() == "always";
      } else if (!flag(config, "add_prefix_space", true)) {
        always = false;
      }
      step.kind = Kind::Metaspace;
      step.ch = *r;
      step.prefix = always;
      step.split = flag(config, "split", true);
    }
  } else if (type == "ByteLevel") {
    step.kind = Kind::ByteLevel;
    // add_prefix_space and use_regex both default to true when absent.
    step.prefix = flag(config, "add_prefix_space", true);
    step.split = flag(config, "use_regex", true);
  }
  out.push_back(step);
}

bool local_cjk(char32_t c) {
  // The compatibility ideographs are left out: the Unicode forms rewrite them.
  return uni::is_cjk_ideograph(c) && !(c >= 0xF900 && c <= 0xFAFF) && !(c >= 0x2F800 && c <= 0x2FA1F);
}

enum class At { Boundary, Through, Unsafe };

// A split on single matching characters: whether it starts a piece between `last`
// and `first`, leaves both sides in one piece that a later step may still cut, or
// joins them for good.
At split_at(bool last_matches, bool first_matches, SplitBehavior b) {
  switch (b) {
    case SplitBehavior::Removed:
    case SplitBehavior::Isolated:
      return last_matches || first_matches ? At::Boundary : At::Through;
    // A matching character joins the piece before it: for "a," with ',' matching the cut gives
    // Unsafe, while for ",a" it gives Boundary.
    case SplitBehavior::MergedWithPrevious:
      if (first_matches && !last_matches) return At::Unsafe;
      return last_matches ? At::Boundary : At::Through;
    case SplitBehavior::MergedWithNext:
      if (last_matches && !first_matches) return At::Unsafe;
      return first_matches ? At::Boundary : At::Through;
    // Runs of matches stay whole: "12" gives Unsafe, "a1" or "1a" gives Boundary, "ab" gives
    // Through.
    case SplitBehavior::Contiguous:
      if (last_matches != first_matches) return At::Boundary;
      return last_matches ? At::Unsafe : At::Through;
  }
  // Reached only for a value outside the enum.
  return At::Unsafe;
}

// Classes of the byte-level pattern: its alternatives never run over a change of
// class, except a contraction starting at an apostrophe and white space before a
// letter, digit or other character.
enum class ByteClass { Letter, Number, Space, Other };
// Whitespace is tested first, so a space character is Space whatever else it is.
ByteClass byte_class(char32_t c) {
  if (uni::is_whitespace(c)) return ByteClass::Space;
  if (u_isalpha(static_cast<UChar32>(c))) return ByteClass::Letter;
  if (uni::is_numeric(c)) return ByteClass::Number;
  return ByteClass::Other;
}

// last and first are references because the Metaspace case rewrites spaces into its replacement,
// and every later step must see the rewritten characters.
At step_at(const CutStep& s, char32_t& last, char32_t& first) {
  using Kind = CutStep::Kind;
  switch (s.kind) {
    case Kind::Bert: {
      auto m = [](char32_t c) { return uni::is_whitespace(c) || uni::is_bert_punctuation(c); };
      return m(last) || m(first) ? At::Boundary : At::Through;
    }
    case Kind::WhitespaceSplit:
      return split_at(uni::is_whitespace(last), uni::is_whitespace(first), SplitBehavior::Removed);
    case Kind::Whitespace: {
      auto kind = [](char32_t c) { return uni::is_word_char(c) ? 0 : uni::is_whitespace(c) ? 1 : 2; };
      const int a = kind(last), b = kind(first);
      // Kinds are 0 word, 1 whitespace, 2 other: "a b" cut after 'a' gives 0 against 1, Boundary;
      // "ab" gives Through; two spaces also give Boundary because whitespace is dropped.
      return a != b || a == 1 ? At::Boundary : At::Through;
    }
    case Kind::CharSplit: {
      auto m = [&](char32_t c) {
        switch (s.match) {
          case CutStep::Match::Punctuation: return uni::is_bert_punctuation(c);
          case CutStep::Match::Numeric: return uni::is_numeric(c);
          case CutStep::Match::Delimiter: return c == s.ch;
        }
        return false;
      };
      return split_at(m(last), m(first), s.behavior);
    }
    case Kind::Metaspace: {
      if (last == U' ') last = s.ch;
      if (first == U' ') first = s.ch;
      // The text after the cut would be a piece of its own and get a prefix.
      if (s.prefix && first != s.ch) return At::Unsafe;
      if (!s.split) return At::Through;
      // The replacement joins what follows it, so a cut right after it, as in "▁|a", is Unsafe.
      return split_at(last == s.ch, first == s.ch, SplitBehavior::MergedWithNext);
    }
    case Kind::ByteLevel: {
      // With add_prefix_space the window after the cut would gain a leading space unless it
      // already starts with one.
      if (s.prefix && first != U' ') return At::Unsafe;
      if (!s.split) return At::Through;
      const ByteClass a = byte_class(last), b = byte_class(first);
      // "a1" (Letter then Number) gives Boundary. " a" gives Unsafe because " ?\p{L}+" takes the
      // space with the letter. A cut after an apostrophe could split a contraction, and same-class
      // neighbours stay in one match.
      return a != b && a != ByteClass::Space && last != U'\'' ? At::Boundary : At::Unsafe;
    }
    case Kind::Opaque:
      return At::Unsafe;
  }
  return At::Unsafe;
}

}  // namespace

std::optional<CutRule> CutRule::from_config(const json& normalizer_config, const json& pre_tokenizer_config,
                                            const Normalizer* normalizer,
                                            const std::vector<AddedTokenText>& added) {
  // A missing pre-tokenizer is refused, since nothing would cut the text into pieces.
  if (!normalizer_is_local(normalizer_config) || pre_tokenizer_config.is_null()) return std::nullopt;
  CutRule rule;
  add_steps(pre_tokenizer_config, rule.steps_);
  // An Opaque first step would refuse every cut, so the rule is dropped.
  if (rule.steps_.empty() || rule.steps_.front().kind == CutStep::Kind::Opaque) return std::nullopt;
  rule.normalizer_ = normalizer;
  for (const AddedTokenText& t : added) {
    auto& inner = t.normalized ? rule.normalized_inner_ : rule.raw_inner_;
    // Characters from the second on are collected: a token containing cur past its first place
    // could begin before the cut. Normalized tokens go to their own set because they match
    // normalised text.
    for (size_t i = 1; i < t.content.size(); ++i) inner.insert(t.content[i]);
    (t.normalized ? rule.normalized_lstrip_ : rule.raw_lstrip_) |= t.lstrip;
    (t.normalized ? rule.normalized_rstrip_ : rule.raw_rstrip_) |= t.rstrip;
    (t.normalized ? rule.normalized_single_word_ : rule.raw_single_word_) |= t.single_word;
  }
  // Precomputes printable ASCII; normalised_ends reads this table for every code point below 0x80.
  for (char32_t c = 0x20; c < 0x7F; ++c) {
    rule.ascii_[c] = rule.normalise_alone(c);
  }
  return rule;
}

// Returns the first and last characters of the output because one character may normalise to
// several: 'A' under Lowercase gives ('a','a'). A failing normalizer or an empty result gives
// nullopt, which refuses the cut.
std::optional<std::pair<char32_t, char32_t>> CutRule::normalise_alone(char32_t c) const {
  if (!normalizer_) return std::make_pair(c, c);
  Piece p;
  p.chars.assign(1, c);
  p.align.assign(1, Range{0, 1});
  if (!normalizer_->apply(p) || p.chars.empty()) return std::nullopt;
  return std::make_pair(p.chars.front(), p.chars.back());
}

// Only ASCII and local CJK get an answer; any other character refuses the cut.
std::optional<std::pair<char32_t, char32_t>> CutRule::normalised_ends(char32_t c) const {
  if (c < 0x80) return ascii_[c];
  if (local_cjk(c)) return normalise_alone(c);
  return std::nullopt;
}

// prev and cur are the raw characters around the cut, and last and first are their normalised
// touching ends, checked against raw and normalized tokens respectively.
bool CutRule::added_tokens_allow(char32_t prev, char32_t cur, char32_t last, char32_t first) const {
  // A token running across the cut would hold the character after it at a later place.
  if (raw_inner_.count(cur) || normalized_inner_.count(first)) return false;
  // An lstrip token starting at cur would pull the whitespace before the cut into itself.
  if (raw_lstrip_ && uni::is_whitespace(prev)) return false;
  if (raw_rstrip_ && uni::is_whitespace(cur)) return false;
  // Whether a single_word token matches depends on the characters on both sides of the cut.
  if (raw_single_word_ && (uni::is_word_char(prev) || uni::is_word_char(cur))) return false;
  if (normalized_lstrip_ && uni::is_whitespace(last)) return false;
  if (normalized_rstrip_ && uni::is_whitespace(first)) return false;
  if (normalized_single_word_ && (uni::is_word_char(last) || uni::is_word_char(first))) return false;
  return true;
}

bool CutRule::pre_tokenizer_splits(char32_t last, char32_t first) const {
  // Pre-tokenizers only ever cut pieces finer, so once a step has started a piece
  // here the later steps see the same pieces either way.
  for (const CutStep& s : steps_) {
    // The first decisive step wins and Through passes to the next; when every step passes through,
    // no piece starts here and the cut is refused.
    switch (step_at(s, last, first)) {
      case At::Boundary: return true;
      case At::Unsafe: return false;
      case At::Through: break;
    }
  }
  return false;
}

bool CutRule::allows(std::string_view text, size_t pos) const {
  // A cut at the start, at the end or past the end splits nothing.
  if (pos == 0 || pos >= text.size()) return false;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (continuation(pos)) return false;
  // Steps back to the lead byte of the character before the cut.
  size_t start = pos - 1;
  while (start > 0 && continuation(start)) --start;
  size_t at = pos;
  const char32_t cur = core::text::next_scalar(text, at);
  const char32_t prev = core::text::next_scalar(text, start);
  // Decoding advances start; unless it lands on pos, the bytes before pos do not decode as one
  // character ending there, as with invalid UTF-8, and the cut is refused.
  if (start != pos) return false;
  auto before = normalised_ends(prev);
  if (!before) return false;
  auto after = normalised_ends(cur);
  if (!after) return false;
  // The character after the cut keeps its form only when what follows it cannot
  // compose with it ("=" and a combining overlay make one symbol under NFC).
  if (at < text.size() && !normalised_ends(core::text::next_scalar(text, at))) return false;
  // The pre-tokenizer sees the last character of prev's normalised form and the first of cur's,
  // since those are what touch across the cut.
  return added_tokens_allow(prev, cur, before->second, after->first) &&
         pre_tokenizer_splits(before->second, after->first);
}

}  // namespace tokenizer_json
