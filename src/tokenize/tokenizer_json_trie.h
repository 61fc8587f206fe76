#pragma once
// A double-array trie over byte strings, each key carrying a value: one array read
// per byte when walking a text, for the longest-match and all-prefix searches of
// the WordPiece and Unigram models.
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizer_json {

class ByteTrie {
 public:
  static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
  using State = uint32_t;

  // Keys may repeat; the first value given for a key is kept. Empty keys are ignored.
  explicit ByteTrie(std::vector<std::pair<std::string_view, uint32_t>> keys = {});

  static constexpr State root() { return 0; }
  // Follows byte `c` from `s`; false when no key continues that way.
  bool step(State& s, unsigned char c) const {
    const uint32_t t = units_[s].base + c;
    if (t >= units_.size() || units_[t].check != s) return false;
    s = t;
    return true;
  }
  // Follows all of `text`; false when no key starts with it.
  bool walk(State& s, std::string_view text) const {
    for (unsigned char c : text) {
      if (!step(s, c)) return false;
    }
    return true;
  }
  // The value of the key that ends at `s`, or NONE.
  uint32_t value(State s) const { return units_[s].value; }

 private:
  struct Unit {
    uint32_t base = 0;
    uint32_t check = NONE;  // the parent state; NONE for a free slot
    uint32_t value = NONE;
  };
  std::vector<Unit> units_;
};

}  // namespace tokenizer_json
