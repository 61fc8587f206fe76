/*
 * Reads a tokenizer definition in JSON and encodes text with it into ids and character offsets.
 * from_json builds the Impl the Tokenizer holds: model, normaliser, pre-tokeniser, offset-trimming
 * steps, added tokens, truncation, padding and cut rule. collect runs a text through the pipeline
 * in this order: added tokens matched on raw text, the normaliser, added tokens matched on
 * normalised text, the pre-tokeniser, then the model. It yields OutTokens whose offsets are
 * character positions shifted by a base. encode then truncates, trims offsets and pads;
 * encode_head and encode_tail instead collect a long text in windows split where the cut rule
 * allows, tokenizing only the end they need.
 */
#include "tokenize/tokenizer_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tokenize/tokenizer_json_cuts.h"
#include "tokenize/tokenizer_json_models.h"
#include "tokenize/tokenizer_json_normalizers.h"
#include "tokenize/tokenizer_json_pretokenizers.h"
#include "tokenize/tokenizer_json_text.h"
#include "tokenize/tokenizer_json_unicode.h"

namespace tokenizer_json {

namespace {

using json = nlohmann::json;

// Nesting deeper than this is no tokenizer definition; refusing it also bounds the
// recursion over nested Sequence steps.
constexpr int MAX_JSON_DEPTH = 64;

struct AddedToken {
  uint32_t id;
  std::u32string content;
  bool single_word, lstrip, rstrip, normalized;
};

// Leftmost-longest matching of a set of added tokens.
class TokenMatcher {
 public:
  // Builds a trie whose root is nodes_[0], created on the first add. An empty pattern is ignored,
  // and for a duplicate pattern the first token added keeps the node.
  void add(const std::u32string& pattern, size_t token) {
    if (pattern.empty()) return;
    if (nodes_.empty()) nodes_.emplace_back();
    size_t n = 0;
    for (char32_t c : pattern) {
      auto& kids = nodes_[n].kids;
      auto it = std::lower_bound(kids.begin(), kids.end(), c, [](const auto& k, char32_t x) { return k.first < x; });
      if (it == kids.end() || it->first != c) {
        const size_t fresh = nodes_.size();
        kids.insert(it, {c, fresh});  // kids stay sorted for the binary search
        nodes_.emplace_back();
        n = fresh;
      } else {
        n = it->second;
      }
    }
    if (nodes_[n].token < 0) nodes_[n].token = static_cast<ptrdiff_t>(token);
  }
  bool empty() const { return nodes_.empty(); }

  struct Match {
    size_t start, end, token;
  };
  // At each position the trie is walked as far as the text matches, remembering the longest
  // pattern that ends on the way. On a match, scanning resumes after it; otherwise it moves on one
  // character. Example: patterns "ab" and "abc" on "xabcab" give [1,4) then [4,6), never
  // overlapping.
  std::vector<Match> find_all(std::u32string_view text) const {
    std::vector<Match> out;
    if (nodes_.empty()) return out;
    for (size_t p = 0; p < text.size();) {
      size_t n = 0, best_end = 0;
      ptrdiff_t best = -1;
      for (size_t i = p; i < text.size(); ++i) {
        const auto& kids = nodes_[n].kids;
        auto it = std::lower_bound(kids.begin(), kids.end(), text[i],
                                   [](const auto& k, char32_t x) { return k.first < x; });
        if (it == kids.end() || it->first != text[i]) break;
        n = it->second;
        if (nodes_[n].token >= 0) {
          best = nodes_[n].token;
          best_end = i + 1;
        }
      }
      if (best >= 0) {
        out.push_back({p, best_end, static_cast<size_t>(best)});
        p = best_end;
      } else {
        ++p;
      }
    }
    return out;
  }

 private:
  struct Node {
    std::vector<std::pair<char32_t, size_t>> kids;
    ptrdiff_t token = -1;
  };
  std::vector<Node> nodes_;
};

enum class Direction { Right, Left };

struct Truncation {
  size_t max_length;
  Direction direction;
};

struct Padding {
  std::optional<size_t> fixed;  // none: as long as the encoding
  size_t multiple_of = 0;
  Direction direction = Direction::Right;
  uint32_t pad_id = 0;
};

struct OutToken {
  uint32_t id;
  Range offsets;
  uint32_t lead = 0, trail = 0;  // leading and trailing spaces of the token's text
};

// Only the string "Left" selects Left; a missing, non-string or different value gives Right.
Direction read_direction(const json& config) {
  auto it = config.find("direction");
  if (it != config.end() && it->is_string() && it->get<std::string>() == "Left") return Direction::Left;
  return Direction::Right;
}

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  TokenMatcher raw_matcher, normalized_matcher;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::vector<bool> trim_steps;  // one per offset-trimming post-processor: its add_prefix_space
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  // spaces_of_id for every id of the model, worked out once when offsets get trimmed.
  std::vector<std::pair<uint32_t, uint32_t>> id_spaces;
  std::optional<CutRule> cuts;  // where a long text may be encoded in windows

  core::Result<void> parse_post_processor(const json& config);
  std::pair<uint32_t, uint32_t> spaces(std::u32string_view value) const;
  std::pair<uint32_t, uint32_t> spaces_of_id(uint32_t id) const;
  void emit_added(const AddedToken& tok, const Piece& p, std::vector<OutToken>& out) const;
  core::Result<void> encode_piece(Piece p, std::vector<OutToken>& out) const;
  void split_added(Piece&& p, const TokenMatcher& m, std::vector<std::pair<Piece, const AddedToken*>>& out) const;
  core::Result<void> collect(std::string_view text, uint32_t base, std::vector<OutToken>& tokens) const;
  void trim(std::vector<OutToken>& tokens, bool starts_text) const;
  bool windows_allowed(std::string_view text) const;
};

// Sequence recurses over its list, so nested steps are added in order. BertProcessing and
// TemplateProcessing are accepted and ignored. For ByteLevel and RobertaProcessing a missing or
// non-boolean flag counts as true, so by default a step is recorded with add_prefix_space true;
// trim_offsets false records no step.
core::Result<void> Tokenizer::Impl::parse_post_processor(const json& config) {
  if (config.is_null()) return {};
  if (!config.is_object() || !config.contains("type") || !config["type"].is_string()) {
    return core::Error(core::ErrorKind::InvalidInput, "post-processor without a type");
  }
  const std::string type = config["type"].get<std::string>();
  if (type == "Sequence") {
    const json& list = config.contains("processors") ? config["processors"] : json();
    if (!list.is_array()) return core::Error(core::ErrorKind::InvalidInput, "post-processor Sequence without a list");
    for (const json& p : list) {
      HALVESTA_TRY(parse_post_processor(p));
    }
    return {};
  }
  // These only add special tokens, which encoding here never asks for.
  if (type == "BertProcessing" || type == "TemplateProcessing") return {};
  if (type == "ByteLevel" || type == "RobertaProcessing") {
    auto flag = [&](const char* key) {
      auto it = config.find(key);
      return it == config.end() || !it->is_boolean() || it->get<bool>();
    };
    if (flag("trim_offsets")) trim_steps.push_back(flag("add_prefix_space"));
    return {};
  }
  return core::Error(core::ErrorKind::Unsupported, "unsupported post-processor " + type);
}

std::pair<uint32_t, uint32_t> Tokenizer::Impl::spaces(std::u32string_view value) const {
  // Counts leading and trailing characters that are byte_char(' ') or Unicode whitespace. The two
  // counts are independent, so a value made only of spaces gets both equal to its length. Example:
  // "  hi " gives {2, 1}.
  auto is_space = [](char32_t c) { return c == byte_char(' ') || uni::is_whitespace(c); };
  uint32_t lead = 0, trail = 0;
  while (lead < value.size() && is_space(value[lead])) ++lead;
  while (trail < value.size() && is_space(value[value.size() - 1 - trail])) ++trail;
  return {lead, trail};
}

std::pair<uint32_t, uint32_t> Tokenizer::Impl::spaces_of_id(uint32_t id) const {
  // Ids past the table, including every id while the table is still empty, are looked up in the
  // model's vocabulary. An id with no text counts as having no spaces.
  if (id < id_spaces.size()) return id_spaces[id];
  auto text = model->id_to_token(id);
  if (!text) return {0, 0};
  return spaces(core::text::decode_utf8(*text));
}

void Tokenizer::Impl::emit_added(const AddedToken& tok, const Piece& p, std::vector<OutToken>& out) const {
  // The token spans its whole piece in the original text, including any whitespace that lstrip or
  // rstrip drew into the piece; its own spaces are counted only when some step trims offsets.
  OutToken t{tok.id, original_range(p, 0, p.chars.size())};
  if (!trim_steps.empty()) std::tie(t.lead, t.trail) = spaces(p.chars);
  out.push_back(t);
}

// Cuts a piece at the added tokens that `m` finds in it, honouring each token's
// single_word, lstrip and rstrip flags. A piece without any moves on whole.
void Tokenizer::Impl::split_added(Piece&& p, const TokenMatcher& m,
                                  std::vector<std::pair<Piece, const AddedToken*>>& out) const {
  const std::u32string& s = p.chars;
  size_t done = 0;
  for (const auto& match : m.find_all(s)) {
    const AddedToken& tok = added[match.token];
    size_t start = match.start, stop = match.end;
    // A single_word match that touches a word character on either side is skipped and stays in the
    // surrounding plain text.
    if (tok.single_word) {
      bool start_clear = start == 0 || !uni::is_word_char(s[start - 1]);
      bool stop_clear = stop == s.size() || !uni::is_word_char(s[stop]);
      if (!start_clear || !stop_clear) continue;
    }
    // lstrip takes in whitespace before the match, but never reaches back past `done` into text
    // already handed out; rstrip takes in whitespace after the match.
    if (tok.lstrip) {
      size_t ns = start;
      while (ns > 0 && uni::is_whitespace(s[ns - 1])) --ns;
      start = std::max(ns, done);
    }
    if (tok.rstrip) {
      while (stop < s.size() && uni::is_whitespace(s[stop])) ++stop;
    }
    if (done < start) out.emplace_back(slice(p, done, start), nullptr);
    out.emplace_back(slice(p, start, stop), &tok);
    done = stop;
  }
  // A kept match always has stop > start, so done stays 0 only when nothing was kept. In that case
  // the piece moves on whole rather than through slice.
  if (done == 0 && !s.empty()) {
    p.orig_start = original_range(p, 0, s.size()).first;  // as its whole slice would have
    out.emplace_back(std::move(p), nullptr);
    return;
  }
  if (done < s.size()) out.emplace_back(slice(p, done, s.size()), nullptr);
}

core::Result<void> Tokenizer::Impl::encode_piece(Piece p, std::vector<OutToken>& out) const {
  std::vector<Piece> pieces;
  pieces.push_back(std::move(p));
  // The pre-tokeniser may split the piece into several, and the model tokenizes each one on its
  // own.
  if (pre_tokenizer) {
    HALVESTA_TRY(pre_tokenizer->apply(pieces));
  }
  std::vector<ModelToken> mt;
  std::vector<size_t> offsets;
  for (const Piece& q : pieces) {
    if (q.chars.empty()) continue;
    // ASCII has one byte per character, so the model's byte offsets are characters.
    const bool ascii = std::all_of(q.chars.begin(), q.chars.end(), [](char32_t c) { return c < 0x80; });
    // offsets is filled only for non-ASCII pieces. The searches below read it as each character's
    // starting byte, in ascending order.
    std::string word = to_utf8(q.chars, ascii ? nullptr : &offsets);
    mt.clear();
    HALVESTA_TRY(model->tokenize(word, mt));
    for (const ModelToken& t : mt) {
      size_t cs = t.start, ce = t.end > t.start ? t.end : t.start;
      if (!ascii) {
        // Byte offsets become character indexes. cs is the last character starting at or before
        // t.start, and ce counts the characters starting before t.end. Example: "aé" has starts
        // {0, 1} over 3 bytes, so a token on bytes [1, 3) maps to characters [1, 2). An empty
        // token gets ce = cs.
        cs = static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), t.start) - offsets.begin()) - 1;
        ce = t.end > t.start
                 ? static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), t.end - 1) - offsets.begin())
                 : cs;
      }
      OutToken o{t.id, original_range(q, cs, ce)};
      // When the model says the token's value is the matched text, spaces are counted in that
      // text; otherwise they are counted in the id's vocabulary entry.
      if (!trim_steps.empty()) {
        std::tie(o.lead, o.trail) =
            t.value_is_text ? spaces(std::u32string_view(q.chars).substr(cs, ce - cs)) : spaces_of_id(t.id);
      }
      out.push_back(o);
    }
  }
  return {};
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// The callback latches too_deep, so once a value nests past MAX_JSON_DEPTH every later value is
// discarded too and the document is refused. Malformed JSON throws, and the exception becomes
// InvalidInput.
core::Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  json doc;
  try {
    bool too_deep = false;
    doc = json::parse(
        text,
        [&too_deep](int depth, json::parse_event_t, json&) {
          if (depth > MAX_JSON_DEPTH) too_deep = true;
          return !too_deep;
        },
        true);
    if (too_deep) return core::Error(core::ErrorKind::TooLarge, "JSON nested too deeply");
  } catch (const json::exception& e) {
    return core::Error(core::ErrorKind::InvalidInput, e.what());
  }
  if (!doc.is_object()) return core::Error(core::ErrorKind::InvalidInput, "not a JSON object");
  auto impl = std::make_unique<Impl>();
  // Exceptions from the json accessors, such as at() on a missing key or get<>() on the wrong
  // type, become InvalidInput errors here.
  try {
    if (!doc.contains("model")) return core::Error(core::ErrorKind::InvalidInput, "no model");
    impl->model = HALVESTA_TRY(parse_model(doc["model"]));

    if (doc.contains("normalizer") && !doc["normalizer"].is_null()) {
      impl->normalizer = HALVESTA_TRY(parse_normalizer(doc["normalizer"]));
    }
    if (doc.contains("pre_tokenizer") && !doc["pre_tokenizer"].is_null()) {
      impl->pre_tokenizer = HALVESTA_TRY(parse_pre_tokenizer(doc["pre_tokenizer"]));
    }
    if (doc.contains("post_processor")) {
      HALVESTA_TRY(impl->parse_post_processor(doc["post_processor"]));
    }

    // The table is filled through spaces_of_id while id_spaces is still empty, so each entry comes
    // from the model's vocabulary; later lookups by id read the table.
    if (!impl->trim_steps.empty()) {
      std::vector<std::pair<uint32_t, uint32_t>> spaces(impl->model->id_count());
      for (uint32_t id = 0; id < spaces.size(); ++id) spaces[id] = impl->spaces_of_id(id);
      impl->id_spaces = std::move(spaces);
    }

    std::vector<AddedTokenText> added_texts;
    if (doc.contains("added_tokens") && !doc["added_tokens"].is_null()) {
      const json& list = doc["added_tokens"];
      if (!list.is_array()) return core::Error(core::ErrorKind::InvalidInput, "added_tokens is not a list");
      for (const json& t : list) {
        AddedToken tok{t.at("id").get<uint32_t>(), core::text::decode_utf8(t.at("content").get<std::string>()),
                       t.value("single_word", false), t.value("lstrip", false), t.value("rstrip", false),
                       t.value("normalized", !t.value("special", false))};
        impl->added.push_back(std::move(tok));
      }
      for (size_t i = 0; i < impl->added.size(); ++i) {
        AddedToken& tok = impl->added[i];
        if (!tok.normalized) {
          // The matchers store the index into `added`, not the token id, so split_added can reach
          // the token's flags.
          impl->raw_matcher.add(tok.content, i);
          added_texts.push_back({tok.content, false, tok.single_word, tok.lstrip, tok.rstrip});
          continue;
        }
        // Normalised tokens are looked for in normalised text, so their own text
        // goes through the normaliser first.
        Piece p;
        p.chars = tok.content;
        // The normaliser gets one alignment entry per character; only the resulting p.chars is
        // kept.
        p.align.assign(p.chars.size(), Range{0, 0});
        if (impl->normalizer) {
          HALVESTA_TRY(impl->normalizer->apply(p));
        }
        impl->normalized_matcher.add(p.chars, i);
        added_texts.push_back({p.chars, true, tok.single_word, tok.lstrip, tok.rstrip});
      }
    }

    if (doc.contains("truncation") && !doc["truncation"].is_null()) {
      const json& t = doc["truncation"];
      impl->truncation = Truncation{t.at("max_length").get<size_t>(), read_direction(t)};
    }
    if (doc.contains("padding") && !doc["padding"].is_null()) {
      const json& p = doc["padding"];
      Padding pad;
      const json& strategy = p.at("strategy");
      // Fixed is an object holding the length. Otherwise only the string BatchLongest is accepted;
      // it leaves fixed empty, so encode pads to the encoding's own length.
      if (strategy.is_object() && strategy.contains("Fixed")) {
        pad.fixed = strategy["Fixed"].get<size_t>();
      } else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest")) {
        return core::Error(core::ErrorKind::Unsupported, "unsupported padding strategy");
      }
      if (p.contains("pad_to_multiple_of") && !p["pad_to_multiple_of"].is_null()) {
        pad.multiple_of = p["pad_to_multiple_of"].get<size_t>();
      }
      pad.direction = read_direction(p);
      pad.pad_id = p.value("pad_id", uint32_t{0});
      impl->padding = pad;
    }
    const json none;
    // The cut rule is derived from the raw normaliser and pre-tokeniser configuration (null json
    // when a key is absent), the parsed normaliser and the added token texts.
    impl->cuts = CutRule::from_config(doc.contains("normalizer") ? doc["normalizer"] : none,
                                      doc.contains("pre_tokenizer") ? doc["pre_tokenizer"] : none,
                                      impl->normalizer.get(), added_texts);
  } catch (const std::exception& e) {
    return core::Error(core::ErrorKind::InvalidInput, e.what());
  }
  return Tokenizer(std::move(impl));
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (!impl_->added.empty()) {
    std::u32string t = core::text::decode_utf8(token);
    // Added tokens are compared by exact content first, and the first one listed wins; only then
    // is the model's vocabulary asked.
    for (const AddedToken& a : impl_->added) {
      if (a.content == t) return a.id;
    }
  }
  return impl_->model->token_to_id(token);
}

core::Result<void> Tokenizer::Impl::collect(std::string_view text, uint32_t base,
                                            std::vector<OutToken>& tokens) const {
  // Character i of the text aligns to [base + i, base + i + 1), so offsets from every later stage
  // are character positions shifted by base. Windowed encodes pass the character count before the
  // window as base.
  Piece whole;
  whole.chars = core::text::decode_utf8(text);
  whole.align.resize(whole.chars.size());
  for (uint32_t i = 0; i < whole.align.size(); ++i) whole.align[i] = {base + i, base + i + 1};
  whole.orig_start = base;

  std::vector<std::pair<Piece, const AddedToken*>> raw_parts, norm_parts;
  if (raw_matcher.empty()) {
    raw_parts.emplace_back(std::move(whole), nullptr);
  } else {
    split_added(std::move(whole), raw_matcher, raw_parts);
  }
  // Raw added tokens are emitted as they are. Each other part is normalised, split at normalised
  // added tokens, and the rest goes to the model, so tokens come out in text order.
  for (auto& [piece, tok] : raw_parts) {
    if (piece.chars.empty()) continue;
    if (tok) {
      emit_added(*tok, piece, tokens);
      continue;
    }
    if (normalizer) {
      HALVESTA_TRY(normalizer->apply(piece));
    }
    if (piece.chars.empty()) continue;
    norm_parts.clear();
    if (normalized_matcher.empty()) {
      norm_parts.emplace_back(std::move(piece), nullptr);
    } else {
      split_added(std::move(piece), normalized_matcher, norm_parts);
    }
    for (auto& [part, ntok] : norm_parts) {
      if (part.chars.empty()) continue;
      if (ntok) {
        emit_added(*ntok, part, tokens);
        continue;
      }
      HALVESTA_TRY(encode_piece(std::move(part), tokens));
    }
    piece = Piece();  // done with it: free its characters before the next part
  }
  return {};
}

// Each trimming step runs over all tokens in turn. Leading spaces move the start forward, but one
// leading space stays on the text's first token, or on any token at offset 0, when
// add_prefix_space is set. Trailing spaces move the end back. The start never passes the end, and
// the trail test keeps the unsigned end from wrapping. Example: [4, 9) with lead 1 and trail 2
// becomes [5, 7).
void Tokenizer::Impl::trim(std::vector<OutToken>& tokens, bool starts_text) const {
  for (bool add_prefix_space : trim_steps) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      OutToken& o = tokens[i];
      uint32_t lead = o.lead;
      if (lead > 0) {
        bool is_first = (i == 0 && starts_text) || o.offsets.first == 0;
        if (is_first && add_prefix_space && lead == 1) lead = 0;
        o.offsets.first = std::min(o.offsets.first + lead, o.offsets.second);
      }
      if (o.trail > 0 && o.offsets.second >= o.trail) {
        o.offsets.second = std::max(o.offsets.second - o.trail, o.offsets.first);
      }
    }
  }
}

namespace {

// Bytes of the first window of a windowed encode, and the most any window grows to
// before it looks for a cut: enough for the usual tokens per byte, small enough that
// the pieces of one window stay a few megabytes at worst.
constexpr size_t MIN_WINDOW = 1024;
constexpr size_t MAX_WINDOW = 64 * 1024;

// Sixteen bytes per wanted token, kept between MIN_WINDOW and MAX_WINDOW. Count 10 gives 1024,
// count 100 gives 1600, and any count from 4096 up gives 65536.
size_t first_window(size_t count) {
  return count >= MAX_WINDOW / 16 ? MAX_WINDOW : std::max(MIN_WINDOW, 16 * count);
}

Encoding to_encoding(const std::vector<OutToken>& tokens, size_t from, size_t to) {
  Encoding enc;
  enc.ids.reserve(to - from);
  enc.offsets.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    enc.ids.push_back(tokens[i].id);
    enc.offsets.emplace_back(tokens[i].offsets.first, tokens[i].offsets.second);
  }
  return enc;
}

}  // namespace

bool Tokenizer::Impl::windows_allowed(std::string_view text) const {
  // Truncation and padding look at the whole token list; invalid UTF-8 would make
  // byte and character positions disagree between the windows and the whole.
  return cuts && !truncation && !padding && core::text::is_valid_utf8(text);
}

// Truncation runs before trimming: Right keeps the first max_length tokens, Left keeps the last.
// Padding fills to the fixed length or the encoding's own, rounded up to multiple_of. Example: 10
// tokens with multiple_of 8 and no fixed length get 6 pad ids with offsets {0, 0} on the padding
// side.
core::Result<Encoding> Tokenizer::encode(std::string_view text) const {
  const Impl& t = *impl_;
  std::vector<OutToken> tokens;
  HALVESTA_TRY(t.collect(text, 0, tokens));

  if (t.truncation && tokens.size() > t.truncation->max_length) {
    if (t.truncation->direction == Direction::Right) {
      tokens.resize(t.truncation->max_length);
    } else {
      tokens.erase(tokens.begin(), tokens.end() - static_cast<ptrdiff_t>(t.truncation->max_length));
    }
  }
  t.trim(tokens, true);

  Encoding enc = to_encoding(tokens, 0, tokens.size());
  if (t.padding) {
    size_t target = t.padding->fixed.value_or(enc.ids.size());
    if (t.padding->multiple_of > 0 && target % t.padding->multiple_of != 0) {
      target += t.padding->multiple_of - target % t.padding->multiple_of;
    }
    if (enc.ids.size() < target) {
      size_t n = target - enc.ids.size();
      auto id_at = t.padding->direction == Direction::Right ? enc.ids.end() : enc.ids.begin();
      auto off_at = t.padding->direction == Direction::Right ? enc.offsets.end() : enc.offsets.begin();
      enc.ids.insert(id_at, n, t.padding->pad_id);
      enc.offsets.insert(off_at, n, {0, 0});
    }
  }
  return enc;
}

// A text no longer than the first window, or one that windows_allowed refuses, is encoded whole
// and cut to count.
core::Result<Encoding> Tokenizer::encode_head(std::string_view text, size_t count, size_t fixed_window) const {
  const Impl& t = *impl_;
  size_t window = fixed_window > 0 ? fixed_window : first_window(count);
  if (text.size() <= window || !t.windows_allowed(text)) {
    auto enc = encode(text);
    if (enc && enc->ids.size() > count) {
      enc->ids.resize(count);
      enc->offsets.resize(count);
    }
    return enc;
  }
  std::vector<OutToken> tokens;
  size_t from = 0;
  uint32_t base = 0;
  // Each window runs at least `window` bytes and then on to the next allowed cut, with the
  // characters before it as base. Windows double up to MAX_WINDOW unless fixed_window is set,
  // until count tokens exist. Trimming then runs once over all of them.
  while (from < text.size() && tokens.size() < count) {
    size_t to = from + window;
    while (to < text.size() && !t.cuts->allows(text, to)) ++to;
    to = std::min(to, text.size());
    HALVESTA_TRY(t.collect(text.substr(from, to - from), base, tokens));
    base += static_cast<uint32_t>(core::text::scalar_count(text.substr(from, to - from)));
    from = to;
    if (fixed_window == 0) window = std::min(MAX_WINDOW, window * 2);
  }
  t.trim(tokens, true);
  return to_encoding(tokens, 0, std::min(count, tokens.size()));
}

bool Tokenizer::cuts_at(std::string_view text, size_t pos) const {
  const Impl& t = *impl_;
  return t.cuts && !t.truncation && !t.padding && t.cuts->allows(text, pos);
}

// Works like encode_head from the end. Each window starts `window` bytes before the previous start
// and moves back to an allowed cut. base drops by the window's characters so offsets stay those of
// the whole text. Windows grow the same way until count tokens are collected.
core::Result<Encoding> Tokenizer::encode_tail(std::string_view text, size_t count, size_t fixed_window) const {
  const Impl& t = *impl_;
  size_t window = fixed_window > 0 ? fixed_window : first_window(count);
  if (text.size() <= window || !t.windows_allowed(text)) {
    auto enc = encode(text);
    if (enc && enc->ids.size() > count) {
      const auto cut = static_cast<ptrdiff_t>(enc->ids.size() - count);
      enc->ids.erase(enc->ids.begin(), enc->ids.begin() + cut);
      enc->offsets.erase(enc->offsets.begin(), enc->offsets.begin() + cut);
    }
    return enc;
  }
  // Windows from the end, each window's tokens in text order.
  std::vector<std::vector<OutToken>> windows;
  size_t collected = 0;
  size_t to = text.size();
  auto base = static_cast<uint32_t>(core::text::scalar_count(text));
  while (to > 0 && collected < count) {
    size_t from = to > window ? to - window : 0;
    while (from > 0 && !t.cuts->allows(text, from)) --from;
    base -= static_cast<uint32_t>(core::text::scalar_count(text.substr(from, to - from)));
    std::vector<OutToken> fresh;
    HALVESTA_TRY(t.collect(text.substr(from, to - from), base, fresh));
    collected += fresh.size();
    windows.push_back(std::move(fresh));
    to = from;
    if (fixed_window == 0) window = std::min(MAX_WINDOW, window * 2);
  }
  std::vector<OutToken> tokens;
  tokens.reserve(collected);
  // Windows were gathered last first, so walking them in reverse restores text order.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) tokens.insert(tokens.end(), it->begin(), it->end());
  // Offset trimming treats the text's first token apart, and the text before the
  // windows may have given no token at all.
  bool starts_text = to == 0;
  // When the windows stop short of the start, the first collected token is the text's first only
  // if the text before them gives no token at all, checked by asking that text for one token.
  if (!starts_text && !tokens.empty() && !t.trim_steps.empty()) {
    auto before = HALVESTA_TRY(encode_head(text.substr(0, to), 1));
    starts_text = before.ids.empty();
  }
  t.trim(tokens, starts_text);
  const size_t n = std::min(count, tokens.size());
  return to_encoding(tokens, tokens.size() - n, tokens.size());
}

}  // namespace tokenizer_json
