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

// The free slots of the array under construction, in a doubly linked list, so
// that placing a node visits free slots only.
class FreeSlots {
 public:
  static constexpr uint32_t END = ByteTrie::NONE;
  uint32_t head() const { return head_; }
  uint32_t next(uint32_t s) const { return next_[s]; }
  size_t size() const { return next_.size(); }
  // Adds slots up to `size`, all free.
  void grow(size_t size) {
    for (auto s = static_cast<uint32_t>(next_.size()); s < size; ++s) {
      next_.push_back(END);
      prev_.push_back(tail_);
      if (tail_ == END) {
        head_ = s;
      } else {
        next_[tail_] = s;
      }
      tail_ = s;
    }
  }
  void take(uint32_t s) {
    const uint32_t p = prev_[s], n = next_[s];
    if (p == END) {
      head_ = n;
    } else {
      next_[p] = n;
    }
    if (n == END) {
      tail_ = p;
    } else {
      prev_[n] = p;
    }
  }

 private:
  std::vector<uint32_t> next_, prev_;
  uint32_t head_ = END, tail_ = END;
};

}  // namespace

ByteTrie::ByteTrie(std::vector<std::pair<std::string_view, uint32_t>> keys) {
  // Stable, so the first value of a repeated key comes first.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  FreeSlots free;
  std::vector<bool> used_base;
  auto grow = [&](size_t size) {
    if (size <= units_.size()) return;
    size = std::max(size, units_.size() * 2);
    units_.resize(size);
    used_base.resize(size, false);
    free.grow(size);
  };
  grow(256);
  units_[0].check = NONE - 1;  // taken by the root, and the child of no state
  free.take(0);
  std::vector<Range> pending{{0, keys.size(), 0, root()}};
  std::vector<std::pair<unsigned char, Range>> children;
  // A stack keeps memory small and needs no recursion; the order of placement
  // does not change what the trie finds.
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
    // The first free slot that can take the lowest child and leaves room for the
    // others; the array grows when none can.
    const unsigned char low = children.front().first;
    size_t base = 0;
    for (uint32_t f = free.head();; f = free.next(f)) {
      if (f == FreeSlots::END) {  // no free slot fits: place past the end
        base = units_.size();
        grow(base + 256);
        break;
      }
      if (f <= low || used_base[f - low]) continue;
      const size_t b = f - low;
      grow(b + 256);
      bool fits = true;
      for (const auto& [c, child] : children) {
        if (units_[b + c].check != NONE) {
          fits = false;
          break;
        }
      }
      if (fits) {
        base = b;
        break;
      }
    }
    used_base[base] = true;
    units_[r.state].base = static_cast<uint32_t>(base);
    for (auto& [c, child] : children) {
      const auto slot = static_cast<uint32_t>(base + c);
      units_[slot].check = r.state;
      free.take(slot);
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
