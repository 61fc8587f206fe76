/*
 * Builds pre-tokenizer steps from a tokenizer.json config and applies them to a list of pieces,
 * each step replacing the list with finer pieces. each_piece drives most steps: it hands every
 * piece to a function that moves it, or slices of it, into a new list, which then replaces the old
 * one. Splitting steps find cut points by a character predicate (cut_chars) or a regex (cut_regex)
 * and let split_piece place the cut characters according to a SplitBehavior. ByteLevel finally
 * rewrites each character as its UTF-8 bytes through byte_char's table, so steps after it in a
 * Sequence see the mapped characters.
 */
#include "tokenize/tokenizer_json_pretokenizers.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tokenize/tokenizer_json_byte_level_split.h"
#include "tokenize/tokenizer_json_normalizers.h"
#include "tokenize/tokenizer_json_regex.h"
#include "tokenize/tokenizer_json_unicode.h"

namespace tokenizer_json {

namespace {

using json = nlohmann::json;

// Runs `fn` on each piece, collecting the pieces it produces; `fn` may take over
// the piece it is given.
template <typename Fn>
core::Result<void> each_piece(std::vector<Piece>& pieces, Fn fn) {
  // Each piece is handed to fn and may be moved from. pieces is replaced by the collected list
  // once every piece has been handled; an error returns at once.
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (Piece& p : pieces) {
    HALVESTA_TRY(fn(p, out));
  }
  pieces = std::move(out);
  return {};
}

// Splits every piece at the characters that satisfy pred, and b decides what becomes of those
// characters.
core::Result<void> split_on(std::vector<Piece>& pieces, bool (*pred)(char32_t), SplitBehavior b) {
  return each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) -> core::Result<void> {
    auto cuts = cut_chars(p, pred);
    split_piece(std::move(p), std::move(cuts), b, out);
    return {};
  });
}

// Same as split_on, but the cuts come from regex matches, with invert passed on to cut_regex.
core::Result<void> split_regex(std::vector<Piece>& pieces, const Regex& re, bool invert, SplitBehavior b) {
  return each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) -> core::Result<void> {
    auto cuts = HALVESTA_TRY(cut_regex(p, re, invert));
    split_piece(std::move(p), std::move(cuts), b, out);
    return {};
  });
}

class BertPre : public PreTokenizer {
 public:
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    // Whitespace goes first, then punctuation. "hi, you" first gives "hi," and "you", then "hi",
    // "," and "you".
    HALVESTA_TRY(split_on(pieces, uni::is_whitespace, SplitBehavior::Removed));
    return split_on(pieces, uni::is_bert_punctuation, SplitBehavior::Isolated);
  }
};

class WhitespaceSplit : public PreTokenizer {
 public:
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    return split_on(pieces, uni::is_whitespace, SplitBehavior::Removed);
  }
};

class Punctuation : public PreTokenizer {
 public:
  explicit Punctuation(SplitBehavior b) : b_(b) {}
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    return split_on(pieces, uni::is_bert_punctuation, b_);
  }

 private:
  SplitBehavior b_;
};

class Digits : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    // With individual_digits, each numeric character stands alone; otherwise cutting is left to
    // the Contiguous behavior.
    return split_on(pieces, uni::is_numeric,
                    individual_ ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }

 private:
  bool individual_;
};

class CharDelimiter : public PreTokenizer {
 public:
  explicit CharDelimiter(char32_t d) : d_(d) {}
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    return each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) -> core::Result<void> {
      // Only this one delimiter character cuts, and it is removed.
      auto cuts = cut_chars(p, [this](char32_t c) { return c == d_; });
      split_piece(std::move(p), std::move(cuts), SplitBehavior::Removed, out);
      return {};
    });
  }

 private:
  char32_t d_;
};

class Split : public PreTokenizer {
 public:
  Split(Regex re, SplitBehavior b, bool invert) : re_(std::move(re)), b_(b), invert_(invert) {}
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    return split_regex(pieces, re_, invert_, b_);
  }

 private:
  Regex re_;
  SplitBehavior b_;
  bool invert_;
};

// Keeps the runs of word characters and the runs of other non-space characters
// (the pattern \w+|[^\w\s]+), dropping white space.
class Whitespace : public PreTokenizer {
 public:
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    return each_piece(pieces, [](Piece& p, std::vector<Piece>& out) -> core::Result<void> {
      enum Kind { Space, Word, Other };
      // Word is tested before whitespace, so a character that passes both tests counts as Word.
      auto kind = [](char32_t c) {
        return uni::is_word_char(c) ? Word : uni::is_whitespace(c) ? Space : Other;
      };
      // Splits into maximal runs of one kind and keeps the non-space runs, so "hi, you!!" gives
      // "hi", ",", "you" and "!!".
      for (size_t i = 0; i < p.chars.size();) {
        Kind k = kind(p.chars[i]);
        size_t j = i + 1;
        while (j < p.chars.size() && kind(p.chars[j]) == k) ++j;
        if (k != Space) out.push_back(slice(p, i, j));
        i = j;
      }
      return {};
    });
  }
};

enum class PrependScheme { Always, Never, First };

class Metaspace : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {}
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    return each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) -> core::Result<void> {
      // Only U+0020 is replaced; other whitespace stays as it is.
      std::vector<std::pair<size_t, size_t>> spaces;
      for (size_t i = 0; i < p.chars.size(); ++i) {
        if (p.chars[i] == U' ') spaces.emplace_back(i, i + 1);
      }
      replace_ranges(p, spaces, std::u32string_view(&replacement_, 1));
      // Nothing is prepended when the piece already begins with the replacement, so a leading
      // space is not doubled.
      bool starts = !p.chars.empty() && p.chars[0] == replacement_;
      // First prepends only to the piece that begins at offset 0 of the original text.
      if (!starts && (scheme_ == PrependScheme::Always ||
                      (scheme_ == PrependScheme::First && p.orig_start == 0))) {
        prepend(p, std::u32string_view(&replacement_, 1));
      }
      if (!split_) {
        // Without splitting, an empty piece is dropped here; a piece that got a prefix is never
        // empty.
        if (!p.chars.empty()) out.push_back(std::move(p));
        return {};
      }
      auto cuts = cut_chars(p, [this](char32_t c) { return c == replacement_; });
      // Each replacement starts a new piece. With replacement '_' and scheme Always, "a b" becomes
      // "_a_b", then "_a" and "_b".
      split_piece(std::move(p), std::move(cuts), SplitBehavior::MergedWithNext, out);
      return {};
    });
  }

 private:
  char32_t replacement_;
  PrependScheme scheme_;
  bool split_;
};

class ByteLevel : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::optional<Regex> re)
      : add_prefix_space_(add_prefix_space), re_(std::move(re)) {}
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    HALVESTA_TRY(each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) -> core::Result<void> {
                   // The prefix is added when the piece is empty or does not start with a space,
                   // so an empty piece becomes " ".
                   if (add_prefix_space_ && (p.chars.empty() || p.chars[0] != U' ')) prepend(p, U" ");
                   if (!re_) {
                     if (!p.chars.empty()) out.push_back(std::move(p));
                     return {};
                   }
                   // Each regex match becomes a piece of its own.
                   auto cuts = HALVESTA_TRY(cut_regex(p, *re_, false));
                   split_piece(std::move(p), std::move(cuts), SplitBehavior::Isolated, out);
                   return {};
                 }));
    // Mapping happens after splitting, so the pattern sees the original characters.
    for (Piece& p : pieces) {
      map_chars(p, [](char32_t c, std::u32string& out) {
        // An ASCII character is its own single UTF-8 byte.
        if (c < 0x80) {
          out.push_back(byte_char(static_cast<unsigned char>(c)));
          return;
        }
        // Other characters go through their UTF-8 bytes, one output character per byte. é (U+00E9)
        // is bytes 0xC3 0xA9, both in the printable ranges, so it becomes U+00C3 U+00A9.
        std::string bytes;
        core::text::append_utf8(bytes, c);
        for (unsigned char b : bytes) out.push_back(byte_char(b));
      });
    }
    return {};
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> re_;
};

class Sequence : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  core::Result<void> apply(std::vector<Piece>& pieces) const override {
    for (const auto& s : steps_) {
      HALVESTA_TRY(s->apply(pieces));
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// Reads an optional boolean: a missing or null key gives fallback, and any other non-boolean
// throws, which parse_pre_tokenizer's catch turns into InvalidInput.
bool flag(const json& config, const char* key, bool fallback) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw std::runtime_error(std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

std::optional<SplitBehavior> behavior(const std::string& name) {
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return std::nullopt;
}

// The one character of a string field, or nothing.
std::optional<char32_t> single_char(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::u32string s = core::text::decode_utf8(v.get<std::string>());
  // Counts code points, not bytes, so a multi-byte character is accepted.
  if (s.size() != 1) return std::nullopt;
  return s[0];
}

}  // namespace

char32_t byte_char(unsigned char b) {
  // Built once, on first use.
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int i = 0; i < 256; ++i) {
      // Printable bytes map to themselves. Every other byte takes the next code point from 256
      // upward, in byte order, so 0 maps to 256 and space (0x20, the 33rd such byte) maps to 288.
      bool printable = (i >= '!' && i <= '~') || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE && i <= 0xFF);
      t[static_cast<size_t>(i)] = printable ? static_cast<char32_t>(i) : next++;
    }
    return t;
  }();
  return table[b];
}

core::Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const json& config) {
  if (!config.is_object() || !config.contains("type") || !config["type"].is_string()) {
    return core::Error(core::ErrorKind::InvalidInput, "pre-tokenizer without a type");
  }
  const std::string type = config["type"].get<std::string>();
  try {
    if (type == "Sequence") {
      const json& list = config.at("pretokenizers");
      if (!list.is_array()) return core::Error(core::ErrorKind::InvalidInput, "pre-tokenizer Sequence without a list");
      std::vector<std::unique_ptr<PreTokenizer>> steps;
      for (const json& s : list) {
        auto p = HALVESTA_TRY(parse_pre_tokenizer(s));
        steps.push_back(std::move(p));
      }
      return std::unique_ptr<PreTokenizer>(new Sequence(std::move(steps)));
    }
    if (type == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(new BertPre());
    if (type == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(new WhitespaceSplit());
    if (type == "Whitespace") return std::unique_ptr<PreTokenizer>(new Whitespace());
    if (type == "Punctuation") {
      // behavior defaults to Isolated; an unknown name is refused, not defaulted.
      auto b = behavior(config.value("behavior", std::string("Isolated")));
      if (!b) return core::Error(core::ErrorKind::InvalidInput, "pre-tokenizer Punctuation: unknown behavior");
      return std::unique_ptr<PreTokenizer>(new Punctuation(*b));
    }
    if (type == "Digits") return std::unique_ptr<PreTokenizer>(new Digits(flag(config, "individual_digits", false)));
    if (type == "CharDelimiterSplit") {
      auto d = single_char(config.at("delimiter"));
      if (!d) return core::Error(core::ErrorKind::InvalidInput, "pre-tokenizer CharDelimiterSplit: delimiter is not one character");
      return std::unique_ptr<PreTokenizer>(new CharDelimiter(*d));
    }
    if (type == "Split") {
      // Split has no default behavior: a missing key throws and ends in the catch below.
      auto b = behavior(config.at("behavior").get<std::string>());
      if (!b) return core::Error(core::ErrorKind::InvalidInput, "pre-tokenizer Split: unknown behavior");
      auto re = HALVESTA_TRY(parse_pattern(config.at("pattern")));
      return std::unique_ptr<PreTokenizer>(new Split(std::move(re), *b, flag(config, "invert", false)));
    }
    if (type == "Metaspace") {
      auto r = single_char(config.at("replacement"));
      if (!r) return core::Error(core::ErrorKind::InvalidInput, "pre-tokenizer Metaspace: replacement is not one character");
      PrependScheme scheme = PrependScheme::Always;
      // prepend_scheme, when present, takes precedence over add_prefix_space; with neither, the
      // scheme is Always.
      if (config.contains("prepend_scheme")) {
        std::string s = config["prepend_scheme"].get<std::string>();
        if (s == "always") scheme = PrependScheme::Always;
        else if (s == "never") scheme = PrependScheme::Never;
        else if (s == "first") scheme = PrependScheme::First;
        else return core::Error(core::ErrorKind::InvalidInput, "pre-tokenizer Metaspace: unknown prepend_scheme " + s);
      } else if (!flag(config, "add_prefix_space", true)) {
        scheme = PrependScheme::Never;
      }
      return std::unique_ptr<PreTokenizer>(new Metaspace(*r, scheme, flag(config, "split", true)));
    }
    if (type == "ByteLevel") {
      std::optional<Regex> re;
      if (flag(config, "use_regex", true)) {
        // Regex::compile recognises this exact pattern and matches it by hand.
        re = HALVESTA_TRY(Regex::compile(BYTE_LEVEL_PATTERN));
      }
      return std::unique_ptr<PreTokenizer>(new ByteLevel(flag(config, "add_prefix_space", true), std::move(re)));
    }
  } catch (const std::exception& e) {
    // Covers missing keys, wrong JSON types and flag's errors, and names the type.
    return core::Error(core::ErrorKind::InvalidInput, "pre-tokenizer " + type + ": " + e.what());
  }
  return core::Error(core::ErrorKind::Unsupported, "unsupported pre-tokenizer " + type);
}

}  // namespace tokenizer_json
