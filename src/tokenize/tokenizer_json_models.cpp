/*
 * Builds tokenizer models from the model section of a tokenizer.json configuration and splits one
 * pre-token into vocabulary ids with byte offsets relative to that pre-token. parse_model picks
 * the model type, and each parse method reads the vocabulary into VocabModel, which keeps the
 * token-to-id map and a reverse table in step. Each tokenize call appends ModelToken entries to
 * `out` after whatever it already holds. WordPiece and Unigram walk a ByteTrie built from the
 * vocabulary, while BPE applies ranked merges from a hash table through a heap and caches each
 * word's result. BPE and Unigram reuse thread-local scratch buffers for words of up to 4096 bytes.
 */
#include "tokenize/tokenizer_json_models.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tokenize/tokenizer_json_trie.h"
#include "tokenize/tokenizer_json_word_cache.h"

namespace tokenizer_json {

namespace {

using json = nlohmann::json;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); for example, "né" is 3 bytes
// and 2 characters.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Gives the byte-fallback token name in two uppercase hex digits; for example, byte 10 gives
// "<0x0A>".
std::string byte_token(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// Reverse table of a vocabulary; ids may be sparse.
std::vector<std::string_view> reverse(const Vocab& vocab) {
  // The table has one slot more than the largest id. Ids that no key uses keep a default view with
  // null data, which id_to_token treats as absent. When two keys share an id, the one iterated
  // last fills the slot.
  uint32_t max_id = 0;
  for (const auto& [k, id] : vocab) max_id = std::max(max_id, id);
  std::vector<std::string_view> r(vocab.empty() ? 0 : size_t{max_id} + 1);
  for (const auto& [k, id] : vocab) r[id] = k;
  return r;
}

// Ids beyond this would make the reverse table absurdly large.
constexpr uint32_t MAX_ID = 2'000'000;

// Rejects a value that is not an unsigned number or exceeds MAX_ID before narrowing it to
// uint32_t, so the reverse table never has more than 2,000,001 slots.
core::Result<Vocab> read_vocab_object(const json& v) {
  if (!v.is_object()) return core::Error(core::ErrorKind::InvalidInput, "vocab is not an object");
  Vocab vocab;
  vocab.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_number_unsigned() || it.value().get<uint64_t>() > MAX_ID) {
      return core::Error(core::ErrorKind::InvalidInput, "vocab id of " + it.key() + " is not a small unsigned number");
    }
    vocab[it.key()] = it.value().get<uint32_t>();
  }
  return vocab;
}

// Pairs each key with its id so that the trie's terminal states yield vocabulary ids.
ByteTrie trie_of(const Vocab& vocab) {
  std::vector<std::pair<std::string_view, uint32_t>> keys;
  keys.reserve(vocab.size());
  for (const auto& [k, id] : vocab) keys.emplace_back(k, id);
  return ByteTrie(std::move(keys));
}

// The number that the reference library reads for `value` written in a
// tokenizer.json file. It parses floats on a fast path without correct rounding:
// the decimal digits as an integer, converted to double, then one multiplication
// or division by a power of ten. Files hold the shortest decimal form of each
// number (both the reference and Python's json write it), so the digits are those
// of std::to_chars. The last bit matters: it decides ties between segmentations
// of equal score.
double as_reference_reads(double value) {
  // Each entry comes from from_chars on "1eN", so it is the correctly rounded power of ten from
  // 1e0 to 1e308.
  static const std::array<double, 309> POW10 = [] {
    std::array<double, 309> p{};
    for (size_t i = 0; i < p.size(); ++i) {
      const std::string text = "1e" + std::to_string(i);
      std::from_chars(text.data(), text.data() + text.size(), p[i]);
    }
    return p;
  }();
  // Zero, the infinities and NaN have no digits to reparse, so they are returned as they are.
  if (!std::isfinite(value) || value == 0.0) return value;
  char buf[64];
  // to_chars without a precision writes the shortest decimal that reads back to the same double.
  auto written = std::to_chars(buf, buf + sizeof buf, value);
  if (written.ec != std::errc()) return value;
  const std::string_view text(buf, static_cast<size_t>(written.ptr - buf));
  bool negative = false;
  uint64_t significand = 0;
  int exponent = 0;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  bool after_point = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      after_point = true;
      continue;
    }
    // Each digit after the point lowers the exponent by one; for example, "0.125" gives
    // significand 125 and exponent -3.
    significand = significand * 10 + static_cast<uint64_t>(text[i] - '0');  // at most 17 digits
    if (after_point) --exponent;
  }
  // from_chars does not accept a leading '+', so that sign is skipped first.
  if (i < text.size()) {  // "e-05", "e+308"
    size_t from = i + 1;
    if (from < text.size() && text[from] == '+') ++from;
    int e = 0;
    std::from_chars(text.data() + from, text.data() + text.size(), e);
    exponent += e;
  }
  // A significand above 2^53 is rounded here, just like in the fast path being imitated; for
  // example, "1.5e-05" gives 15 / 1e6.
  double f = static_cast<double>(significand);
  // Exponents beyond the table occur only for tiny values. For example, 5e-324 has exponent -324,
  // so the loop first divides by 1e308, leaving -16, and then divides by 1e16.
  for (;;) {
    const size_t magnitude = static_cast<size_t>(exponent < 0 ? -exponent : exponent);
    if (magnitude < POW10.size()) {
      if (exponent >= 0) {
        f *= POW10[magnitude];
      } else {
        f /= POW10[magnitude];
      }
      break;
    }
    if (f == 0.0 || exponent >= 0) break;  // a finite double never gets here with a positive exponent
    f /= 1e308;
    exponent += 308;
  }
  return negative ? -f : f;
}

// A missing or null key gives nothing. A non-string value throws from get, and parse_model turns
// that exception into an error.
std::optional<std::string> optional_string(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Subclasses fill the vocabulary only through set_vocab, so the reverse table always matches
// vocab_.
class VocabModel : public Model {
 public:
  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> id_to_token(uint32_t id) const override {
    if (id >= reverse_.size() || reverse_[id].data() == nullptr) return std::nullopt;
    return reverse_[id];
  }
  // Counts one past the largest id, including ids that no token uses.
  size_t id_count() const override { return reverse_.size(); }

 protected:
  // The reverse table is built from the member after the move, so its views refer to vocab_'s own
  // keys.
  void set_vocab(Vocab vocab) {
    vocab_ = std::move(vocab);
    reverse_ = reverse(vocab_);
  }
  Vocab vocab_;
  std::vector<std::string_view> reverse_;
};

// ---- WordPiece: greedy longest match from the left ----

class WordPiece : public VocabModel {
 public:
  // Defaults are "[UNK]", "##" and 100 characters. continuation_ is the trie state after the
  // subword prefix. has_continuation_ is false when no vocabulary entry starts with that prefix.
  static core::Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<WordPiece>();
    auto vocab = HALVESTA_TRY(read_vocab_object(config.at("vocab")));
    m->set_vocab(std::move(vocab));
    m->unk_ = config.value("unk_token", std::string("[UNK]"));
    m->prefix_ = config.value("continuing_subword_prefix", std::string("##"));
    m->max_chars_ = config.value("max_input_chars_per_word", size_t{100});
    m->trie_ = trie_of(m->vocab_);
    m->continuation_ = ByteTrie::root();
    m->has_continuation_ = m->trie_.walk(m->continuation_, m->prefix_);
    return std::unique_ptr<Model>(std::move(m));
  }

  // Greedy longest match: each piece is the longest entry starting at `start`, and later pieces
  // are looked up with the prefix in front. For example, with "play" and "##ing" in the
  // vocabulary, "playing" gives play 0–4 and ##ing 4–7, where offsets exclude the prefix. If any
  // position matches nothing, or the word has too many characters, this word's pieces are removed
  // and one unknown token covers the whole word.
  core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    const size_t first = out.size();
    if (char_count(word) <= max_chars_) {
      size_t start = 0;
      bool bad = false;
      while (start < word.size()) {
        // The longest entry that starts here, in one walk; entries after the first
        // piece carry the subword prefix, which is where that walk starts.
        if (start > 0 && !has_continuation_) {
          bad = true;
          break;
        }
        ByteTrie::State s = start == 0 ? ByteTrie::root() : continuation_;
        uint32_t id = ByteTrie::NONE;
        size_t end = start;
        // The walk stops at the first byte with no trie edge. `id` and `end` keep the last
        // terminal state seen, which gives the longest match.
        for (size_t i = start; i < word.size() && trie_.step(s, static_cast<unsigned char>(word[i])); ++i) {
          if (trie_.value(s) != ByteTrie::NONE) {
            id = trie_.value(s);
            end = i + 1;
          }
        }
        if (id == ByteTrie::NONE) {
          bad = true;
          break;
        }
        out.push_back({id, static_cast<uint32_t>(start), static_cast<uint32_t>(end), false});
        start = end;
      }
      if (!bad) return {};
    }
    out.resize(first);
    auto unk = vocab_.find(unk_);
    if (unk == vocab_.end()) return core::Error(core::ErrorKind::InvalidInput, "WordPiece unknown token " + unk_ + " is not in the vocabulary");
    out.push_back({unk->second, 0, static_cast<uint32_t>(word.size()), false});
    return {};
  }

 private:
  std::string unk_, prefix_;
  size_t max_chars_ = 100;
  ByteTrie trie_;
  ByteTrie::State continuation_ = ByteTrie::root();
  bool has_continuation_ = false;
};

// ---- BPE: merges applied by rank ----

// Merges by pair of ids, in one flat open-addressing table: a lookup is a multiply
// and, mostly, one probe.
class MergeTable {
 public:
  struct Merge {
    uint32_t rank, new_id;
  };
  // A later merge of the same pair replaces the earlier one.
  void add(uint32_t a, uint32_t b, Merge m) {
    // Grows before an insert would make the table more than half full; the first add allocates 64
    // slots.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    insert(key(a, b), m);
  }
  // Probing ends at the matching key or at an empty slot. The table is never more than half full,
  // so an empty slot always exists.
  const Merge* find(uint32_t a, uint32_t b) const {
    if (slots_.empty()) return nullptr;
    const uint64_t k = key(a, b);
    for (size_t i = index(k);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == k) return &s.merge;
      if (s.key == EMPTY) return nullptr;
    }
  }

 private:
  // A key equal to EMPTY would need both ids to be 2^32 - 1, but vocabulary ids are at most
  // MAX_ID.
  static constexpr uint64_t EMPTY = std::numeric_limits<uint64_t>::max();  // ids stay below 2^32 - 1
  struct Slot {
    uint64_t key = EMPTY;
    Merge merge{};
  };
  static uint64_t key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
  // Takes the top log2(size) bits of the product; for example, 64 slots give a shift of 58 and a
  // 6-bit index.
  size_t index(uint64_t k) const { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_) & mask_; }
  void insert(uint64_t k, Merge m) {
    for (size_t i = index(k);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == k) {
        s.merge = m;
        return;
      }
      if (s.key == EMPTY) {
        s = {k, m};
        ++used_;
        return;
      }
    }
  }
  // Doubles the slot count (to at least 64), recomputes the mask and shift, and reinserts every
  // live entry.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t size = std::max<size_t>(64, old.size() * 2);
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    used_ = 0;
    for (const Slot& s : old) {
      if (s.key != EMPTY) insert(s.key, s.merge);
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0, used_ = 0;
  unsigned shift_ = 64;
};

class Bpe : public VocabModel {
 public:
  // Merges are read as "a b" strings or [a, b] pairs, and a merge's rank is its position in the
  // list, with lower ranks applied first. The merged token is `a` followed by `b` without the
  // continuing-subword prefix; for example, with "##", "un" and "##do" give "undo". Each of the
  // three tokens must be in the vocabulary, or parsing fails.
  static core::Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<Bpe>();
    auto vocab = HALVESTA_TRY(read_vocab_object(config.at("vocab")));
    m->set_vocab(std::move(vocab));
    auto dropout = config.find("dropout");
    if (dropout != config.end() && !dropout->is_null() && dropout->get<double>() > 0.0) {
      return core::Error(core::ErrorKind::Unsupported, "BPE dropout is not supported: it makes encoding random");
    }
    m->unk_ = optional_string(config, "unk_token");
    m->prefix_ = optional_string(config, "continuing_subword_prefix");
    m->suffix_ = optional_string(config, "end_of_word_suffix");
    m->fuse_unk_ = config.value("fuse_unk", false);
    m->byte_fallback_ = config.value("byte_fallback", false);
    m->ignore_merges_ = config.value("ignore_merges", false);
    const json& merges = config.at("merges");
    if (!merges.is_array()) return core::Error(core::ErrorKind::InvalidInput, "BPE merges is not a list");
    const size_t prefix_len = m->prefix_ ? m->prefix_->size() : 0;
    uint32_t rank = 0;
    for (const json& entry : merges) {
      std::string a, b;
      if (entry.is_string()) {
        const std::string line = entry.get<std::string>();
        size_t sp = line.find(' ');
        // Requires exactly one space, so a line with zero or two spaces is rejected.
        if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos) {
          return core::Error(core::ErrorKind::InvalidInput, "BPE merge \"" + line + "\" is not two tokens");
        }
        a = line.substr(0, sp);
        b = line.substr(sp + 1);
      } else if (entry.is_array() && entry.size() == 2) {
        a = entry[0].get<std::string>();
        b = entry[1].get<std::string>();
      } else {
        return core::Error(core::ErrorKind::InvalidInput, "BPE merge is neither a string nor a pair");
      }
      auto ia = m->vocab_.find(a), ib = m->vocab_.find(b);
      if (ia == m->vocab_.end()) return core::Error(core::ErrorKind::InvalidInput, "BPE merge token " + a + " is not in the vocabulary");
      if (ib == m->vocab_.end()) return core::Error(core::ErrorKind::InvalidInput, "BPE merge token " + b + " is not in the vocabulary");
      if (b.size() < prefix_len) return core::Error(core::ErrorKind::InvalidInput, "BPE merge token " + b + " lacks the subword prefix");
      std::string joined = a + b.substr(prefix_len);
      auto in = m->vocab_.find(joined);
      if (in == m->vocab_.end()) return core::Error(core::ErrorKind::InvalidInput, "BPE merge result " + joined + " is not in the vocabulary");
      m->merges_.add(ia->second, ib->second, {rank, in->second});
      ++rank;
    }
    // When byte fallback is on, each byte maps to the id of its "<0xNN>" token; a byte without
    // such a token keeps NO_ID.
    m->byte_ids_.fill(NO_ID);
    if (m->byte_fallback_) {
      for (int b = 0; b < 256; ++b) {
        auto it = m->vocab_.find(byte_token(static_cast<unsigned char>(b)));
        if (it != m->vocab_.end()) m->byte_ids_[static_cast<size_t>(b)] = it->second;
      }
    }
    // Records the id of every entry that is exactly one scalar below CHAR_TABLE_SIZE, so
    // single-character lookups in tokenize skip the hash map.
    m->char_ids_.assign(CHAR_TABLE_SIZE, NO_ID);
    for (const auto& [text, id] : m->vocab_) {
      size_t pos = 0;
      const char32_t c = core::text::next_scalar(text, pos);
      if (pos == text.size() && c < CHAR_TABLE_SIZE && c != core::text::REPLACEMENT) m->char_ids_[c] = id;
    }
    // unk_id_ stays NO_ID when the named unknown token is not in the vocabulary; tokenize reports
    // that only when it needs the token.
    if (m->unk_) {
      auto u = m->vocab_.find(*m->unk_);
      if (u != m->vocab_.end()) m->unk_id_ = u->second;
    }
    return std::unique_ptr<Model>(std::move(m));
  }

  // Each UTF-8 character becomes one symbol, except when byte fallback splits it into one symbol
  // per byte of its key. An unknown character with no fallback becomes an unknown symbol, or
  // nothing when no unknown token is configured. After merging, the surviving symbols become
  // tokens whose offsets accumulate from their lengths.
  core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    if (word.empty()) return {};
    if (ignore_merges_) {
      auto it = vocab_.find(word);
      if (it != vocab_.end()) {
        out.push_back({it->second, 0, static_cast<uint32_t>(word.size()), false});
        return {};
      }
    }
    if (cache_.get(word, out)) return {};
    // Words longer than REUSE_BYTES use a local vector, so no thread keeps a huge buffer.
    thread_local std::vector<Symbol> reused;
    std::vector<Symbol> own;
    std::vector<Symbol>& symbols = word.size() <= REUSE_BYTES ? reused : own;
    symbols.clear();
    uint32_t unk_len = 0;  // bytes of the unknown run not yet added; 0: none
    std::string key;
    auto add = [&](uint32_t id, uint32_t len) {
      // prev is set to the previous index as each symbol is pushed; next is filled in after all
      // symbols exist.
      symbols.push_back({id, static_cast<int>(symbols.size()) - 1, -1, len});
    };
    for (size_t i = 0; i < word.size();) {
      // Clamped so that a sequence truncated at the end of the word never reaches past it.
      size_t n = std::min(core::text::utf8_sequence_length(static_cast<unsigned char>(word[i])), word.size() - i);
      // For example, with prefix "##", suffix "</w>" and the word "abc": 'a' is bare, 'b' is
      // looked up as "##b", and 'c' as "##c</w>".
      const bool bare = (i == 0 || !prefix_) && (i + n < word.size() || !suffix_);
      uint32_t id = NO_ID;
      if (bare) {
        size_t pos = i;
        const char32_t c = core::text::next_scalar(word, pos);
        if (pos == i + n && c < CHAR_TABLE_SIZE && c != core::text::REPLACEMENT) {
          id = char_ids_[c];
        } else {
          auto it = vocab_.find(word.substr(i, n));
          if (it != vocab_.end()) id = it->second;
        }
        key.assign(word.substr(i, n));
      } else {
        key.clear();
        if (i > 0 && prefix_) key = *prefix_;
        key.append(word.substr(i, n));
        if (i + n == word.size() && suffix_) key += *suffix_;
        auto it = vocab_.find(key);
        if (it != vocab_.end()) id = it->second;
      }
      if (id != NO_ID) {
        // A pending unknown run is emitted before this known symbol so that the symbols stay in
        // text order.
        if (unk_len > 0) {
          add(unk_id_, unk_len);
          unk_len = 0;
        }
        add(id, static_cast<uint32_t>(n));
      } else {
        bool fell_back = false;
        if (byte_fallback_ &&
            std::all_of(key.begin(), key.end(), [&](char c) { return byte_ids_[static_cast<unsigned char>(c)] != NO_ID; })) {
          for (char c : key) add(byte_ids_[static_cast<unsigned char>(c)], 1);
          fell_back = true;
        }
        if (!fell_back && unk_) {
          if (unk_id_ == NO_ID) return core::Error(core::ErrorKind::InvalidInput, "BPE unknown token " + *unk_ + " is not in the vocabulary");
          // With fuse_unk, consecutive unknown characters of 2 and 3 bytes become one unknown
          // symbol of 5 bytes.
          if (unk_len > 0 && fuse_unk_) {
            unk_len += static_cast<uint32_t>(n);
          } else {
            if (unk_len > 0) add(unk_id_, unk_len);
            unk_len = static_cast<uint32_t>(n);
          }
        }
      }
      i += n;
    }
    // Flushes an unknown run that reaches the end of the word.
    if (unk_len > 0) add(unk_id_, unk_len);
    for (size_t k = 0; k < symbols.size(); ++k) symbols[k].next = k + 1 < symbols.size() ? static_cast<int>(k + 1) : -1;
    merge_all(symbols);
    const size_t first = out.size();
    uint32_t offset = 0;
    for (const Symbol& s : symbols) {
      if (s.len == 0) continue;
      out.push_back({s.id, offset, offset + s.len, false});
      offset += s.len;
    }
    // Stores this word's tokens so that a repeat of the word skips merging.
    cache_.put(word, out.data() + first, out.size() - first);
    return {};
  }

 private:
  static constexpr uint32_t NO_ID = std::numeric_limits<uint32_t>::max();
  // Single characters below this have their id in a table, not behind a hash; it
  // covers the byte-level alphabet and the common scripts.
  static constexpr char32_t CHAR_TABLE_SIZE = 0x3000;
  static constexpr size_t REUSE_BYTES = 4096;
  // As many words as the reference library keeps.
  static constexpr size_t CACHE_WORDS = 10'000;
  // Symbols form a doubly linked list by index, with -1 ending either side; len 0 marks a symbol
  // absorbed into its left neighbour.
  struct Symbol {
    uint32_t id;
    int prev, next;
    uint32_t len;
  };
  // Stands for merging the symbol at `pos` with its next symbol. The reversed comparison makes the
  // standard max-heap pop the lowest rank first.
  struct Pending {
    size_t pos;
    uint32_t rank, new_id;
    bool operator<(const Pending& o) const {  // lowest rank, then leftmost, on top
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };

  // For example, with merges (a,b)→ab at rank 0 and (ab,c)→abc at rank 1, the symbols a b c first
  // pop pos 0 at rank 0 and merge to ab. That pushes (ab,c) at pos 0 with rank 1, and popping it
  // gives abc.
  void merge_all(std::vector<Symbol>& symbols) const {
    thread_local std::vector<Pending> reused;
    std::vector<Pending> own;
    std::vector<Pending>& heap = symbols.size() <= REUSE_BYTES ? reused : own;
    heap.clear();
    auto push = [&](Pending p) {
      heap.push_back(p);
      std::push_heap(heap.begin(), heap.end());
    };
    // Collects every initial candidate and heapifies once, instead of pushing them one at a time.
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (auto m = merges_.find(symbols[i].id, symbols[i + 1].id)) heap.push_back({i, m->rank, m->new_id});
    }
    std::make_heap(heap.begin(), heap.end());
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      const Pending top = heap.back();
      heap.pop_back();
      Symbol& cur = symbols[top.pos];
      // Skips an entry whose left symbol was already absorbed or now has nothing to its right.
      if (cur.len == 0 || cur.next == -1) continue;
      const size_t next_pos = static_cast<size_t>(cur.next);
      const Symbol right = symbols[next_pos];
      // A stale entry: the pair here has changed since. Like the reference, only the
      // merged id is compared.
      auto m = merges_.find(cur.id, right.id);
      if (!m || m->new_id != top.new_id) continue;
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      // The absorbed symbol's own heap entries are dropped later by the len check above.
      symbols[next_pos].len = 0;
      if (right.next >= 0 && static_cast<size_t>(right.next) < symbols.size()) {
        symbols[static_cast<size_t>(right.next)].prev = static_cast<int>(top.pos);
      }
      if (cur.prev >= 0) {
        const Symbol& prev = symbols[static_cast<size_t>(cur.prev)];
        if (auto pm = merges_.find(prev.id, cur.id)) push({static_cast<size_t>(cur.prev), pm->rank, pm->new_id});
      }
      if (cur.next >= 0) {
        const Symbol& nx = symbols[static_cast<size_t>(cur.next)];
        if (auto nm = merges_.find(cur.id, nx.id)) push({top.pos, nm->rank, nm->new_id});
      }
    }
  }

  std::optional<std::string> unk_, prefix_, suffix_;
  uint32_t unk_id_ = NO_ID;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
  MergeTable merges_;
  std::array<uint32_t, 256> byte_ids_{};
  std::vector<uint32_t> char_ids_;
  WordCache cache_{CACHE_WORDS};
};

// ---- Unigram: best-scoring segmentation ----

class Unigram : public VocabModel {
 public:
  // Reads the vocabulary as [token, score] pairs, where a token's id is its position in the list.
  // A repeated token keeps its first id but still takes a score slot, so later ids stay
  // positional. Scores pass through as_reference_reads, and min_score_ sets the unknown-piece
  // score. unk_id must lie inside the list.
  static core::Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<Unigram>();
    const json& list = config.at("vocab");
    if (!list.is_array() || list.empty()) return core::Error(core::ErrorKind::InvalidInput, "Unigram vocab is not a non-empty list");
    Vocab vocab;
    m->scores_.reserve(list.size());
    m->min_score_ = std::numeric_limits<double>::infinity();
    for (const json& entry : list) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        return core::Error(core::ErrorKind::InvalidInput, "Unigram vocab entry is not [token, score]");
      }
      auto id = static_cast<uint32_t>(m->scores_.size());
      // Rejects a list longer than MAX_ID + 1 entries, keeping ids within the same bound as the
      // other vocabularies.
      if (id > MAX_ID) return core::Error(core::ErrorKind::TooLarge, "Unigram vocab is too large");
      std::string token = entry[0].get<std::string>();
      double score = as_reference_reads(entry[1].get<double>());
      vocab.emplace(std::move(token), id);  // the first of two equal entries wins
      m->scores_.push_back(score);
      m->min_score_ = std::min(m->min_score_, score);
    }
    m->set_vocab(std::move(vocab));
    m->trie_ = trie_of(m->vocab_);
    auto unk = config.find("unk_id");
    if (unk != config.end() && !unk->is_null()) {
      uint64_t u = unk->get<uint64_t>();
      if (u >= m->scores_.size()) return core::Error(core::ErrorKind::InvalidInput, "Unigram unk_id is outside the vocabulary");
      m->unk_id_ = static_cast<uint32_t>(u);
    }
    m->byte_fallback_ = config.value("byte_fallback", false);
    m->byte_ids_.fill(ByteTrie::NONE);
    if (m->byte_fallback_) {
      for (int b = 0; b < 256; ++b) {
        auto it = m->vocab_.find(byte_token(static_cast<unsigned char>(b)));
        if (it != m->vocab_.end()) m->byte_ids_[static_cast<size_t>(b)] = it->second;
      }
    }
    return std::unique_ptr<Model>(std::move(m));
  }

  // Best-path search over byte positions: best[i] holds the best score of a segmentation of the
  // first i bytes, plus the id and start of its last piece. Starts advance one character at a
  // time. Every character boundary is reached, because either a one-character entry or the unknown
  // piece ends there. For example, with a lowest score of -12, an unknown piece scores -22.
  core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    if (word.empty()) return {};
    constexpr double UNK_PENALTY = 10.0;
    const double unk_score = min_score_ - UNK_PENALTY;
    struct Node {
      uint32_t id = 0;
      bool reached = false;
      double score = 0.0;
      size_t starts_at = 0;
    };
    // Short words reuse this thread's buffers; a long one gets its own, so that no
    // thread keeps a huge buffer.
    constexpr size_t REUSE_BYTES = 4096;
    thread_local std::vector<Node> reused_best;
    std::vector<Node> own_best;
    std::vector<Node>& best = word.size() <= REUSE_BYTES ? reused_best : own_best;
    best.assign(word.size() + 1, Node{});
    for (size_t start = 0; start < word.size();) {
      const double here = best[start].score;
      const size_t mblen = std::min(core::text::utf8_sequence_length(static_cast<unsigned char>(word[start])), word.size() - start);
      bool single = false;
      // Every entry that starts here, shortest first, in one walk. A later
      // candidate replaces an earlier one only on a strictly better score.
      ByteTrie::State state = ByteTrie::root();
      for (size_t i = start; i < word.size() && trie_.step(state, static_cast<unsigned char>(word[i])); ++i) {
        const uint32_t id = trie_.value(state);
        if (id == ByteTrie::NONE) continue;
        Node& target = best[i + 1];
        const double candidate = scores_[id] + here;
        // Ties keep the earlier, shorter candidate, so the exact bits of a score can change the
        // segmentation.
        if (!target.reached || candidate > target.score) target = {id, true, candidate, start};
        if (i + 1 - start == mblen) single = true;
      }
      if (!single) {
        // An error is returned only when some character has no one-character entry.
        if (!unk_id_) return core::Error(core::ErrorKind::InvalidInput, "Unigram model has no unknown token");
        Node& target = best[start + mblen];
        const double candidate = unk_score + here;
        if (!target.reached || candidate > target.score) target = {*unk_id_, true, candidate, start};
      }
      start += mblen;
    }
    // Walk back from the end; neighbouring unknown pieces fuse into one.
    struct Found {
      size_t start, end;
      std::optional<uint32_t> id;  // none: an unknown run
    };
    thread_local std::vector<Found> reused_pieces;
    std::vector<Found> own_pieces;
    std::vector<Found>& pieces = word.size() <= REUSE_BYTES ? reused_pieces : own_pieces;
    pieces.clear();
    std::optional<std::pair<size_t, size_t>> unk_run;
    // Follows starts_at back from the end. Adjacent pieces whose id is the unknown id fuse into
    // one run; for example, two unknown characters become one run covering both.
    for (size_t end = word.size(); end > 0;) {
      const Node& node = best[end];
      const size_t start = node.starts_at;
      if (unk_id_ && node.id == *unk_id_) {
        unk_run = unk_run ? std::make_pair(start, unk_run->second) : std::make_pair(start, end);
      } else {
        if (unk_run) {
          pieces.push_back({unk_run->first, unk_run->second, std::nullopt});
          unk_run.reset();
        }
        pieces.push_back({start, end, node.id});
      }
      end = start;
    }
    if (unk_run) pieces.push_back({unk_run->first, unk_run->second, std::nullopt});
    // Pieces were collected back to front, so they are emitted in reverse.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      const auto s = static_cast<uint32_t>(it->start), e = static_cast<uint32_t>(it->end);
      if (it->id) {
        out.push_back({*it->id, s, e, false});
        continue;
      }
      // An unknown run is looked up whole, as the reference does.
      const std::string_view text = word.substr(it->start, it->end - it->start);
      auto known = vocab_.find(text);
      if (known != vocab_.end()) {
        out.push_back({known->second, s, e, false});
        continue;
      }
      if (byte_fallback_ && std::all_of(text.begin(), text.end(), [&](char c) {
            return byte_ids_[static_cast<unsigned char>(c)] != ByteTrie::NONE;
          })) {
        // Each byte gets its own token, but all of them carry the whole run's offsets.
        for (unsigned char c : text) out.push_back({byte_ids_[c], s, e, false});
        continue;
      }
      if (!unk_id_) return core::Error(core::ErrorKind::InvalidInput, "Unigram model has no unknown token");
      // This is the only token in this file pushed with the last flag set to true.
      out.push_back({*unk_id_, s, e, true});
    }
    return {};
  }

 private:
  std::vector<double> scores_;
  double min_score_ = 0.0;
  ByteTrie trie_;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
  std::array<uint32_t, 256> byte_ids_{};
};

// ---- WordLevel: one pre-token, one id ----

class WordLevel : public VocabModel {
 public:
  // Maps the whole pre-token to one id, falling back to the unknown token ("<unk>" by default); an
  // error is returned when that token is also missing.
  static core::Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<WordLevel>();
    auto vocab = HALVESTA_TRY(read_vocab_object(config.at("vocab")));
    m->set_vocab(std::move(vocab));
    m->unk_ = config.value("unk_token", std::string("<unk>"));
    return std::unique_ptr<Model>(std::move(m));
  }
  core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    auto it = vocab_.find(word);
    if (it == vocab_.end()) it = vocab_.find(unk_);
    if (it == vocab_.end()) return core::Error(core::ErrorKind::InvalidInput, "WordLevel unknown token " + unk_ + " is not in the vocabulary");
    out.push_back({it->second, 0, static_cast<uint32_t>(word.size()), false});
    return {};
  }

 private:
  std::string unk_;
};

}  // namespace

// Without a string "type", the type is guessed from the keys. "merges" means BPE, an array "vocab"
// means Unigram, "max_input_chars_per_word" means WordPiece, and anything else is WordLevel.
core::Result<std::unique_ptr<Model>> parse_model(const json& config) {
  if (!config.is_object()) return core::Error(core::ErrorKind::InvalidInput, "model is not an object");
  std::string type;
  if (config.contains("type") && config["type"].is_string()) {
    type = config["type"].get<std::string>();
  } else if (config.contains("merges")) {
    type = "BPE";
  } else if (config.contains("vocab") && config["vocab"].is_array()) {
    type = "Unigram";
  } else if (config.contains("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  // JSON exceptions, such as at() on a missing key or get() on a wrong type, become InvalidInput
  // errors that name the model type.
  try {
    if (type == "WordPiece") return WordPiece::parse(config);
    if (type == "BPE") return Bpe::parse(config);
    if (type == "Unigram") return Unigram::parse(config);
    if (type == "WordLevel") return WordLevel::parse(config);
  } catch (const std::exception& e) {
    return core::Error(core::ErrorKind::InvalidInput, "model " + type + ": " + e.what());
  }
  return core::Error(core::ErrorKind::Unsupported, "unsupported model " + type);
}

}  // namespace tokenizer_json
