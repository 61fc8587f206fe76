#include "tokenize/tokenizer_json_trie.h"

#include <algorithm>

namespace tokenizer_json {

namespace {

// Keys [first, last) of the sorted list share their first `depth` bytes and belong
// to the state `state` of the double array.
struct Range {
  size_t first, last, depth;
  uint32_t state;
};

}  // namespace

ByteTrie::ByteTrie(std::vector<std::pair<std::string_view, uint32_t>> keys) {
  // Stable, so the first value of a repeated key comes first.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  units_.resize(256);
  units_[0].check = NONE - 1;  // taken by the root, and the child of no state
  size_t first_free = 1;
  std::vector<Range> pending{{0, keys.size(), 0, root()}};
  std::vector<std::pair<unsigned char, Range>> children;
  std::vector<bool> used_base(256, false);
  // Breadth or depth does not matter for correctness; a stack keeps memory small
  // and needs no recursion.
  while (!pending.empty()) {
    const Range r = pending.back();
    pending.pop_back();
    children.clear();
    for (size_t i = r.first; i < r.last;) {
      const std::string_view key = keys[i].first;
      if (key.size() == r.depth) {  // the key ends here
        if (r.depth > 0 && units_[r.state].value == NONE) units_[r.state].value = keys[i].second;
        ++i;
        continue;
      }
      const auto c = static_cast<unsigned char>(key[r.depth]);
      size_t j = i + 1;
      while (j < r.last && keys[j].first.size() > r.depth && static_cast<unsigned char>(keys[j].first[r.depth]) == c) ++j;
      children.push_back({c, Range{i, j, r.depth + 1, 0}});
      i = j;
    }
    if (children.empty()) continue;
    // The smallest base whose slots for every child label are free.
    const unsigned char low = children.front().first;
    while (first_free < units_.size() && units_[first_free].check != NONE) ++first_free;
    size_t base = first_free > low ? first_free - low : 1;
    for (;; ++base) {
      if (base + 256 > units_.size()) {
        units_.resize(std::max(units_.size() * 2, base + 256));
        used_base.resize(units_.size(), false);
      }
      if (used_base[base]) continue;
      bool fits = true;
      for (const auto& [c, child] : children) {
        if (units_[base + c].check != NONE) {
          fits = false;
          break;
        }
      }
      if (fits) break;
    }
    used_base[base] = true;
    units_[r.state].base = static_cast<uint32_t>(base);
    for (auto& [c, child] : children) {
      const auto slot = static_cast<uint32_t>(base + c);
      units_[slot].check = r.state;
      child.state = slot;
      pending.push_back(child);
    }
  }
  // Trim the free tail; a walk past the end fails the bounds test in step().
  size_t used = units_.size();
  while (used > 1 && units_[used - 1].check == NONE) --used;
  units_.resize(used);
  units_.shrink_to_fit();
}

}  // namespace tokenizer_json
