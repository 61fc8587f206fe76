#include "tokenize/hidden_section.h"

#include <algorithm>
#include <unordered_map>

#include "core/text.h"
#include "tokenize/hidden_cues_text.h"

namespace tokenize {

namespace {

constexpr size_t CUE_HALF = HIDDEN_SECTION_TOKENS / 2;
// Occurrences of one word (ASCII case-blind) that cue paragraphs may contribute.
constexpr int MAX_CUE_WORD_REPEATS = 2;

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Tagged {
  size_t word;
  LayoutToken token;
};

// What the selection does with each hidden word once the text has overflowed.
enum class Role : uint8_t { Other, Cue, Dropped };

// The first tokens of hidden words, each word encoded at most once for all the
// walks from the front: the fast path's stream and the selection's forward walks
// read the same words' beginnings.
class WordHeads {
 public:
  WordHeads(const Tokenizer& tok, const features::NormalizedText& hidden) : tok_(tok), hidden_(hidden) {}

  // Appends up to `limit` first tokens of word `w`.
  void take(std::size_t w, std::size_t limit, CharCursor& cursor, std::vector<LayoutToken>& out) {
    auto it = cache_.find(w);
    if (it == cache_.end() || (it->second.more && it->second.tokens.size() < limit)) {
      Entry e;
      e.more = encode_word_head(tok_, next_word(hidden_, w, cursor), SECTION_HIDDEN, limit, e.tokens);
      it = cache_.insert_or_assign(w, std::move(e)).first;
    }
    const Entry& e = it->second;
    const std::size_t n = std::min(limit, e.tokens.size());
    out.insert(out.end(), e.tokens.begin(), e.tokens.begin() + static_cast<ptrdiff_t>(n));
  }

 private:
  struct Entry {
    std::vector<LayoutToken> tokens;
    bool more = false;  // the word has tokens past these
  };
  const Tokenizer& tok_;
  const features::NormalizedText& hidden_;
  std::unordered_map<std::size_t, Entry> cache_;
};

// The first `keep` tokens of the words of `role` (of every word when `roles` is
// empty), in order.
std::vector<Tagged> take_forward(WordHeads& heads, const features::NormalizedText& hidden,
                                 const std::vector<Role>& roles, Role role, size_t keep) {
  std::vector<Tagged> out;
  std::vector<LayoutToken> buf;
  CharCursor cursor{hidden.text, 0, 0};
  for (size_t w = 0; w < hidden.words.size() && out.size() < keep; ++w) {
    if (!roles.empty() && roles[w] != role) continue;
    buf.clear();
    heads.take(w, keep - out.size(), cursor, buf);
    for (const LayoutToken& t : buf) out.push_back({w, t});
  }
  return out;
}

// The last `want` tokens of the words of `role`, in document order, taken from the
// words walked backwards from the last one.
std::vector<Tagged> take_tail(const Tokenizer& tok, const features::NormalizedText& hidden,
                              const std::vector<Role>& roles, Role role, size_t want) {
  std::vector<std::vector<Tagged>> collected;
  size_t count = 0;
  std::vector<LayoutToken> buf;
  CharCursor cursor{hidden.text, core::text::scalar_count(hidden.text), hidden.text.size()};
  for (size_t w = roles.size(); w-- > 0;) {
    if (roles[w] != role) continue;
    if (count >= want) break;
    buf.clear();
    encode_word_tail(tok, next_word(hidden, w, cursor), SECTION_HIDDEN, want - count, buf);
    std::vector<Tagged> one;
    one.reserve(buf.size());
    for (const LayoutToken& t : buf) one.push_back({w, t});
    count += one.size();
    collected.push_back(std::move(one));
  }
  std::vector<Tagged> out;
  out.reserve(count);
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
  return out;
}

// Sorts each hidden word into cue words (words of paragraphs holding a cue, each
// text at most twice), other words, and dropped repeats. One pass over the text.
std::vector<Role> assign_roles(const features::NormalizedText& hidden) {
  std::vector<Role> roles(hidden.words.size(), Role::Other);
  std::unordered_map<std::string, int> seen;  // ASCII-lower-cased texts of cue paragraph words
  std::vector<std::string_view> paragraph_words;
  std::string paragraph;
  CharCursor cursor{hidden.text, 0, 0};
  auto close_paragraph = [&](size_t end) {
    if (paragraph_words.empty() || !has_cue(paragraph)) return;
    const size_t start = end - paragraph_words.size();
    for (size_t i = 0; i < paragraph_words.size(); ++i) {
      int& n = seen[core::text::ascii_lower(paragraph_words[i])];
      ++n;
      roles[start + i] = n <= MAX_CUE_WORD_REPEATS ? Role::Cue : Role::Dropped;
    }
  };
  for (size_t w = 0; w < hidden.words.size(); ++w) {
    WordPiece piece = next_word(hidden, w, cursor);
    if (piece.separator == U'\n') {
      close_paragraph(w);
      paragraph_words.clear();
      paragraph.clear();
    }
    if (!paragraph_words.empty()) paragraph += ' ';
    paragraph += piece.word_text;
    paragraph_words.push_back(piece.word_text);
  }
  close_paragraph(hidden.words.size());
  return roles;
}

}  // namespace

const std::vector<std::string>& hidden_cues() {
  static const std::vector<std::string> cues = [] {
    std::vector<std::string> out;
    std::string_view text = HIDDEN_CUES_TEXT;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::u32string trimmed = core::text::decode_utf8(line);
      auto ws = [](char32_t c) { return core::text::is_white_space(c); };
      while (!trimmed.empty() && ws(trimmed.back())) trimmed.pop_back();
      size_t lead = 0;
      while (lead < trimmed.size() && ws(trimmed[lead])) ++lead;
      trimmed.erase(0, lead);
      if (trimmed.empty() || trimmed[0] == U'#') continue;
      out.push_back(core::text::to_lower(core::text::to_utf8(trimmed)));
    }
    return out;
  }();
  return cues;
}

bool has_cue(std::string_view text) {
  const std::string lower = core::text::ascii_lower(text);
  for (const std::string& cue : hidden_cues()) {
    if (cue.empty()) continue;
    const bool first_alnum = is_ascii_alnum(static_cast<unsigned char>(cue.front()));
    const bool last_alnum = is_ascii_alnum(static_cast<unsigned char>(cue.back()));
    size_t first_len = 1;
    while (first_len < cue.size() && (static_cast<unsigned char>(cue[first_len]) & 0xC0) == 0x80) ++first_len;
    for (size_t p = lower.find(cue); p != std::string::npos; p = lower.find(cue, p + first_len)) {
      const size_t end = p + cue.size();
      bool start_clear = p == 0 || !first_alnum || !is_ascii_alnum(static_cast<unsigned char>(lower[p - 1]));
      bool end_clear = !last_alnum || end == lower.size() || !is_ascii_alnum(static_cast<unsigned char>(lower[end]));
      if (start_clear && end_clear) return true;
    }
  }
  return false;
}

std::vector<LayoutToken> hidden_section(const Tokenizer& tokenizer, const features::NormalizedText& hidden) {
  WordHeads heads(tokenizer, hidden);
  // One token past the section says whether the whole hidden text fits.
  std::vector<Tagged> stream = take_forward(heads, hidden, {}, Role::Other, HIDDEN_SECTION_TOKENS + 1);
  std::vector<LayoutToken> section;
  if (stream.size() <= HIDDEN_SECTION_TOKENS) {
    section.reserve(stream.size());
    for (const Tagged& t : stream) section.push_back(t.token);
  } else {
    const std::vector<Role> roles = assign_roles(hidden);
    std::vector<Tagged> chosen = take_forward(heads, hidden, roles, Role::Cue, HIDDEN_SECTION_TOKENS + 1);
    if (chosen.size() > HIDDEN_SECTION_TOKENS) {
      chosen.resize(CUE_HALF);
      std::vector<Tagged> tail = take_tail(tokenizer, hidden, roles, Role::Cue, CUE_HALF);
      chosen.insert(chosen.end(), tail.begin(), tail.end());
    }
    if (chosen.size() < HIDDEN_SECTION_TOKENS) {
      // The other words share the room left between their beginning and their end.
      const size_t room = HIDDEN_SECTION_TOKENS - chosen.size();
      std::vector<Tagged> others = take_forward(heads, hidden, roles, Role::Other, room + 1);
      if (others.size() > room) {
        const size_t tail_size = room / 2;
        others.resize(room - tail_size);
        std::vector<Tagged> tail = take_tail(tokenizer, hidden, roles, Role::Other, tail_size);
        others.insert(others.end(), tail.begin(), tail.end());
      }
      chosen.insert(chosen.end(), others.begin(), others.end());
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const Tagged& a, const Tagged& b) { return a.word < b.word; });
    section.reserve(chosen.size());
    for (const Tagged& t : chosen) section.push_back(t.token);
  }
  for (LayoutToken& t : section) t.token_flags[3] = 1;
  return section;
}

}  // namespace tokenize
