#include "tokenize/tokenizer_json_models.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <queue>

#include "core/text.h"

namespace tokenizer_json {

namespace {

using json = nlohmann::json;

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string byte_token(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// Reverse table of a vocabulary; ids may be sparse.
std::vector<std::string_view> reverse(const Vocab& vocab) {
  uint32_t max_id = 0;
  for (const auto& [k, id] : vocab) max_id = std::max(max_id, id);
  std::vector<std::string_view> r(vocab.empty() ? 0 : size_t{max_id} + 1);
  for (const auto& [k, id] : vocab) r[id] = k;
  return r;
}

// Ids beyond this would make the reverse table absurdly large.
constexpr uint32_t MAX_ID = 2'000'000;

core::Result<Vocab> read_vocab_object(const json& v) {
  if (!v.is_object()) return core::Error("vocab is not an object");
  Vocab vocab;
  vocab.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_number_unsigned() || it.value().get<uint64_t>() > MAX_ID) {
      return core::Error("vocab id of " + it.key() + " is not a small unsigned number");
    }
    vocab[it.key()] = it.value().get<uint32_t>();
  }
  return vocab;
}

std::optional<std::string> optional_string(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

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

 protected:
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
  static core::Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<WordPiece>();
    auto vocab = read_vocab_object(config.at("vocab"));
    if (!vocab) return std::move(vocab).error();
    m->set_vocab(std::move(*vocab));
    m->unk_ = config.value("unk_token", std::string("[UNK]"));
    m->prefix_ = config.value("continuing_subword_prefix", std::string("##"));
    m->max_chars_ = config.value("max_input_chars_per_word", size_t{100});
    for (const auto& [k, id] : m->vocab_) m->longest_ = std::max(m->longest_, k.size());
    return std::unique_ptr<Model>(std::move(m));
  }

  core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    const size_t first = out.size();
    if (char_count(word) <= max_chars_) {
      std::string key;
      size_t start = 0;
      bool bad = false;
      while (start < word.size()) {
        // Nothing longer than the longest entry can match, so start there.
        size_t end = std::min(word.size(), start + longest_);
        while (end > start && end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
        std::optional<uint32_t> found;
        while (start < end) {
          key.clear();
          if (start > 0) key = prefix_;
          key.append(word.substr(start, end - start));
          auto it = vocab_.find(key);
          if (it != vocab_.end()) {
            found = it->second;
            break;
          }
          --end;
          while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
        }
        if (!found) {
          bad = true;
          break;
        }
        out.push_back({*found, static_cast<uint32_t>(start), static_cast<uint32_t>(end), false});
        start = end;
      }
      if (!bad) return {};
    }
    out.resize(first);
    auto unk = vocab_.find(unk_);
    if (unk == vocab_.end()) return core::Error("WordPiece unknown token " + unk_ + " is not in the vocabulary");
    out.push_back({unk->second, 0, static_cast<uint32_t>(word.size()), false});
    return {};
  }

 private:
  std::string unk_, prefix_;
  size_t max_chars_ = 100;
  size_t longest_ = 0;
};

// ---- BPE: merges applied by rank ----

class Bpe : public VocabModel {
 public:
  static core::Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<Bpe>();
    auto vocab = read_vocab_object(config.at("vocab"));
    if (!vocab) return std::move(vocab).error();
    m->set_vocab(std::move(*vocab));
    auto dropout = config.find("dropout");
    if (dropout != config.end() && !dropout->is_null() && dropout->get<double>() > 0.0) {
      return core::Error("BPE dropout is not supported: it makes encoding random");
    }
    m->unk_ = optional_string(config, "unk_token");
    m->prefix_ = optional_string(config, "continuing_subword_prefix");
    m->suffix_ = optional_string(config, "end_of_word_suffix");
    m->fuse_unk_ = config.value("fuse_unk", false);
    m->byte_fallback_ = config.value("byte_fallback", false);
    m->ignore_merges_ = config.value("ignore_merges", false);
    const json& merges = config.at("merges");
    if (!merges.is_array()) return core::Error("BPE merges is not a list");
    const size_t prefix_len = m->prefix_ ? m->prefix_->size() : 0;
    uint32_t rank = 0;
    for (const json& entry : merges) {
      std::string a, b;
      if (entry.is_string()) {
        const std::string line = entry.get<std::string>();
        size_t sp = line.find(' ');
        if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos) {
          return core::Error("BPE merge \"" + line + "\" is not two tokens");
        }
        a = line.substr(0, sp);
        b = line.substr(sp + 1);
      } else if (entry.is_array() && entry.size() == 2) {
        a = entry[0].get<std::string>();
        b = entry[1].get<std::string>();
      } else {
        return core::Error("BPE merge is neither a string nor a pair");
      }
      auto ia = m->vocab_.find(a), ib = m->vocab_.find(b);
      if (ia == m->vocab_.end()) return core::Error("BPE merge token " + a + " is not in the vocabulary");
      if (ib == m->vocab_.end()) return core::Error("BPE merge token " + b + " is not in the vocabulary");
      if (b.size() < prefix_len) return core::Error("BPE merge token " + b + " lacks the subword prefix");
      std::string joined = a + b.substr(prefix_len);
      auto in = m->vocab_.find(joined);
      if (in == m->vocab_.end()) return core::Error("BPE merge result " + joined + " is not in the vocabulary");
      m->merges_.insert_or_assign(pair_key(ia->second, ib->second), std::make_pair(rank, in->second));
      ++rank;
    }
    if (m->byte_fallback_) {
      for (int b = 0; b < 256; ++b) {
        auto it = m->vocab_.find(byte_token(static_cast<unsigned char>(b)));
        m->byte_ids_[static_cast<size_t>(b)] = it == m->vocab_.end() ? NO_ID : it->second;
      }
    }
    return std::unique_ptr<Model>(std::move(m));
  }

  core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    if (word.empty()) return {};
    if (ignore_merges_) {
      auto it = vocab_.find(word);
      if (it != vocab_.end()) {
        out.push_back({it->second, 0, static_cast<uint32_t>(word.size()), false});
        return {};
      }
    }
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    std::optional<std::pair<uint32_t, uint32_t>> unk;  // id, byte length
    std::string key;
    auto add = [&](uint32_t id, uint32_t len) {
      symbols.push_back({id, static_cast<int>(symbols.size()) - 1, -1, len});
    };
    for (size_t i = 0; i < word.size();) {
      size_t n = std::min(core::text::utf8_sequence_length(static_cast<unsigned char>(word[i])), word.size() - i);
      key.clear();
      if (i > 0 && prefix_) key = *prefix_;
      key.append(word.substr(i, n));
      if (i + n == word.size() && suffix_) key += *suffix_;
      auto it = vocab_.find(key);
      if (it != vocab_.end()) {
        if (unk) {
          add(unk->first, unk->second);
          unk.reset();
        }
        add(it->second, static_cast<uint32_t>(n));
      } else {
        bool fell_back = false;
        if (byte_fallback_ &&
            std::all_of(key.begin(), key.end(), [&](char c) { return byte_ids_[static_cast<unsigned char>(c)] != NO_ID; })) {
          for (char c : key) add(byte_ids_[static_cast<unsigned char>(c)], 1);
          fell_back = true;
        }
        if (!fell_back && unk_) {
          auto u = vocab_.find(*unk_);
          if (u == vocab_.end()) return core::Error("BPE unknown token " + *unk_ + " is not in the vocabulary");
          if (unk && fuse_unk_) {
            unk->second += static_cast<uint32_t>(n);
          } else {
            if (unk) add(unk->first, unk->second);
            unk = std::make_pair(u->second, static_cast<uint32_t>(n));
          }
        }
      }
      i += n;
    }
    if (unk) add(unk->first, unk->second);
    for (size_t k = 0; k < symbols.size(); ++k) symbols[k].next = k + 1 < symbols.size() ? static_cast<int>(k + 1) : -1;
    merge_all(symbols);
    uint32_t offset = 0;
    for (const Symbol& s : symbols) {
      if (s.len == 0) continue;
      out.push_back({s.id, offset, offset + s.len, false});
      offset += s.len;
    }
    return {};
  }

 private:
  static constexpr uint32_t NO_ID = std::numeric_limits<uint32_t>::max();
  struct Symbol {
    uint32_t id;
    int prev, next;
    uint32_t len;
  };
  struct Merge {
    size_t pos;
    uint32_t rank, new_id;
    bool operator<(const Merge& o) const {  // lowest rank, then leftmost, on top
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };
  static uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

  const std::pair<uint32_t, uint32_t>* find_merge(uint32_t a, uint32_t b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  void merge_all(std::vector<Symbol>& symbols) const {
    std::priority_queue<Merge> queue;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (auto m = find_merge(symbols[i].id, symbols[i + 1].id)) queue.push({i, m->first, m->second});
    }
    while (!queue.empty()) {
      Merge top = queue.top();
      queue.pop();
      Symbol& cur = symbols[top.pos];
      if (cur.len == 0 || cur.next == -1) continue;
      const size_t next_pos = static_cast<size_t>(cur.next);
      const Symbol right = symbols[next_pos];
      auto m = find_merge(cur.id, right.id);
      if (!m || m->second != top.new_id) continue;  // a stale entry
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      symbols[next_pos].len = 0;
      if (right.next >= 0 && static_cast<size_t>(right.next) < symbols.size()) {
        symbols[static_cast<size_t>(right.next)].prev = static_cast<int>(top.pos);
      }
      if (cur.prev >= 0) {
        const Symbol& prev = symbols[static_cast<size_t>(cur.prev)];
        if (auto pm = find_merge(prev.id, cur.id)) queue.push({static_cast<size_t>(cur.prev), pm->first, pm->second});
      }
      if (cur.next >= 0) {
        const Symbol& nx = symbols[static_cast<size_t>(cur.next)];
        if (auto nm = find_merge(cur.id, nx.id)) queue.push({top.pos, nm->first, nm->second});
      }
    }
  }

  std::optional<std::string> unk_, prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> merges_;  // pair -> (rank, merged id)
  std::array<uint32_t, 256> byte_ids_{};
};

// ---- Unigram: best-scoring segmentation ----

class Unigram : public VocabModel {
 public:
  static core::Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<Unigram>();
    const json& list = config.at("vocab");
    if (!list.is_array() || list.empty()) return core::Error("Unigram vocab is not a non-empty list");
    Vocab vocab;
    m->scores_.reserve(list.size());
    m->min_score_ = std::numeric_limits<double>::infinity();
    for (const json& entry : list) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        return core::Error("Unigram vocab entry is not [token, score]");
      }
      auto id = static_cast<uint32_t>(m->scores_.size());
      if (id > MAX_ID) return core::Error("Unigram vocab is too large");
      std::string token = entry[0].get<std::string>();
      double score = entry[1].get<double>();
      m->longest_ = std::max(m->longest_, token.size());
      vocab.emplace(std::move(token), id);  // the first of two equal entries wins
      m->scores_.push_back(score);
      m->min_score_ = std::min(m->min_score_, score);
    }
    m->set_vocab(std::move(vocab));
    auto unk = config.find("unk_id");
    if (unk != config.end() && !unk->is_null()) {
      uint64_t u = unk->get<uint64_t>();
      if (u >= m->scores_.size()) return core::Error("Unigram unk_id is outside the vocabulary");
      m->unk_id_ = static_cast<uint32_t>(u);
    }
    m->byte_fallback_ = config.value("byte_fallback", false);
    return std::unique_ptr<Model>(std::move(m));
  }

  core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    if (word.empty()) return {};
    constexpr double UNK_PENALTY = 10.0;
    const double unk_score = min_score_ - UNK_PENALTY;
    struct Node {
      uint32_t id = 0;
      double score = 0.0;
      std::optional<size_t> starts_at;
    };
    std::vector<Node> best(word.size() + 1);
    for (size_t start = 0; start < word.size();) {
      const double here = best[start].score;
      const size_t mblen = std::min(core::text::utf8_sequence_length(static_cast<unsigned char>(word[start])), word.size() - start);
      bool single = false;
      const size_t limit = std::min(word.size() - start, longest_);
      for (size_t len = 1; len <= limit; ++len) {
        auto it = vocab_.find(word.substr(start, len));
        if (it == vocab_.end()) continue;
        Node& target = best[start + len];
        double candidate = scores_[it->second] + here;
        if (!target.starts_at || candidate > target.score) {
          target = {it->second, candidate, start};
        }
        if (len == mblen) single = true;
      }
      if (!single) {
        if (!unk_id_) return core::Error("Unigram model has no unknown token");
        Node& target = best[start + mblen];
        double candidate = unk_score + here;
        if (!target.starts_at || candidate > target.score) target = {*unk_id_, candidate, start};
      }
      start += mblen;
    }
    // Walk back from the end; neighbouring unknown pieces fuse into one.
    std::vector<std::pair<size_t, size_t>> pieces;
    std::optional<std::pair<size_t, size_t>> unk_run;
    for (size_t end = word.size(); end > 0;) {
      const Node& node = best[end];
      size_t start = *node.starts_at;
      if (unk_id_ && node.id == *unk_id_) {
        unk_run = unk_run ? std::make_pair(start, unk_run->second) : std::make_pair(start, end);
      } else {
        if (unk_run) {
          pieces.push_back(*unk_run);
          unk_run.reset();
        }
        pieces.emplace_back(start, end);
      }
      end = start;
    }
    if (unk_run) pieces.push_back(*unk_run);
    std::reverse(pieces.begin(), pieces.end());
    for (auto [s, e] : pieces) {
      std::string_view text = word.substr(s, e - s);
      auto it = vocab_.find(text);
      if (it != vocab_.end()) {
        out.push_back({it->second, static_cast<uint32_t>(s), static_cast<uint32_t>(e), false});
        continue;
      }
      if (byte_fallback_) {
        std::vector<uint32_t> ids;
        for (unsigned char b : text) {
          auto bt = vocab_.find(byte_token(b));
          if (bt == vocab_.end()) break;
          ids.push_back(bt->second);
        }
        if (ids.size() == text.size()) {
          for (uint32_t id : ids) out.push_back({id, static_cast<uint32_t>(s), static_cast<uint32_t>(e), false});
          continue;
        }
      }
      if (!unk_id_) return core::Error("Unigram model has no unknown token");
      out.push_back({*unk_id_, static_cast<uint32_t>(s), static_cast<uint32_t>(e), true});
    }
    return {};
  }

 private:
  std::vector<double> scores_;
  double min_score_ = 0.0;
  size_t longest_ = 0;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
};

// ---- WordLevel: one pre-token, one id ----

class WordLevel : public VocabModel {
 public:
  static core::Result<std::unique_ptr<Model>> parse(const json& config) {
    auto m = std::make_unique<WordLevel>();
    auto vocab = read_vocab_object(config.at("vocab"));
    if (!vocab) return std::move(vocab).error();
    m->set_vocab(std::move(*vocab));
    m->unk_ = config.value("unk_token", std::string("<unk>"));
    return std::unique_ptr<Model>(std::move(m));
  }
  core::Result<void> tokenize(std::string_view word, std::vector<ModelToken>& out) const override {
    auto it = vocab_.find(word);
    if (it == vocab_.end()) it = vocab_.find(unk_);
    if (it == vocab_.end()) return core::Error("WordLevel unknown token " + unk_ + " is not in the vocabulary");
    out.push_back({it->second, 0, static_cast<uint32_t>(word.size()), false});
    return {};
  }

 private:
  std::string unk_;
};

}  // namespace

core::Result<std::unique_ptr<Model>> parse_model(const json& config) {
  if (!config.is_object()) return core::Error("model is not an object");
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
  try {
    if (type == "WordPiece") return WordPiece::parse(config);
    if (type == "BPE") return Bpe::parse(config);
    if (type == "Unigram") return Unigram::parse(config);
    if (type == "WordLevel") return WordLevel::parse(config);
  } catch (const std::exception& e) {
    return core::Error("model " + type + ": " + e.what());
  }
  return core::Error("unsupported model " + type);
}

}  // namespace tokenizer_json
