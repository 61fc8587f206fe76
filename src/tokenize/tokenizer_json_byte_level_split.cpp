#include "tokenize/tokenizer_json_byte_level_split.h"

#include <oniguruma.h>

#include <array>

#include "core/text.h"

namespace tokenizer_json {

namespace {

enum class Kind : unsigned char { Space, Letter, Number, Other };

// Oniguruma's \s, \p{L} and \p{N} for UTF-8. The caller has initialised Oniguruma
// (Regex::compile does before any match).
class Classes {
 public:
  Classes() {
    auto ctype = [](std::string_view name) {
      const auto* p = reinterpret_cast<const OnigUChar*>(name.data());
      return ONIGENC_PROPERTY_NAME_TO_CTYPE(ONIG_ENCODING_UTF8, const_cast<OnigUChar*>(p),
                                            const_cast<OnigUChar*>(p + name.size()));
    };
    letter_ = ctype("L");
    number_ = ctype("N");
    for (unsigned c = 0; c < 128; ++c) ascii_[c] = lookup(c);
  }
  Kind of(char32_t c) const { return c < 128 ? ascii_[c] : lookup(c); }

 private:
  Kind lookup(char32_t c) const {
    const auto code = static_cast<OnigCodePoint>(c);
    if (ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, code, ONIGENC_CTYPE_SPACE)) return Kind::Space;
    if (letter_ >= 0 && ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, code, static_cast<unsigned>(letter_))) return Kind::Letter;
    if (number_ >= 0 && ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, code, static_cast<unsigned>(number_))) return Kind::Number;
    return Kind::Other;
  }
  int letter_ = -1, number_ = -1;
  std::array<Kind, 128> ascii_{};
};

// One decoded character: its kind, its value and where the next one starts.
struct Char {
  Kind kind;
  char32_t value;
  size_t next;
};

}  // namespace

void split_byte_level(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) {
  static const Classes classes;
  auto at = [&](size_t pos) {
    size_t next = pos;
    char32_t c;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      c = static_cast<unsigned char>(text[pos]);
      ++next;
    } else {
      c = core::text::next_scalar(text, next);
    }
    return Char{classes.of(c), c, next};
  };
  auto run_of = [&](size_t pos, Kind kind) {  // end of the run of `kind` from pos
    while (pos < text.size()) {
      const Char c = at(pos);
      if (c.kind != kind) break;
      pos = c.next;
    }
    return pos;
  };
  size_t i = 0;
  while (i < text.size()) {
    const Char c = at(i);
    // 's 't 're 've 'm 'll 'd
    if (c.value == '\'' && c.next < text.size()) {
      const std::string_view rest = text.substr(c.next);
      size_t len = 0;
      if (rest[0] == 's' || rest[0] == 't' || rest[0] == 'm' || rest[0] == 'd') {
        len = 1;
      } else if (rest.size() >= 2 && (rest.substr(0, 2) == "re" || rest.substr(0, 2) == "ve" || rest.substr(0, 2) == "ll")) {
        len = 2;
      }
      if (len > 0) {
        out.emplace_back(i, c.next + len);
        i = c.next + len;
        continue;
      }
    }
    // " ?\p{L}+", " ?\p{N}+", " ?[^\s\p{L}\p{N}]+": an optional space, then a run.
    size_t body = i;
    Kind kind = c.kind;
    if (c.value == ' ' && c.next < text.size()) {
      const Char n = at(c.next);
      if (n.kind != Kind::Space) {
        body = c.next;
        kind = n.kind;
      }
    }
    if (kind != Kind::Space) {
      const size_t end = run_of(body, kind);
      out.emplace_back(i, end);
      i = end;
      continue;
    }
    // "\s+(?!\S)", else "\s+": a run of spaces that stops short of its last one
    // when a non-space follows, unless it is a single space.
    const size_t end = run_of(i, Kind::Space);
    size_t stop = end;
    if (end < text.size()) {
      size_t last = i;  // where the run's last character starts
      for (size_t p = i; p < end; p = at(p).next) last = p;
      if (last > i) stop = last;
    }
    out.emplace_back(i, stop);
    i = stop;
  }
}

}  // namespace tokenizer_json
