#include "features/lookalike.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "features/skeleton.h"

namespace features::lookalike {
namespace {

constexpr size_t MIN_SKELETON_CHARS = 4;  // shorter skeletons match too much
constexpr size_t LONG_TARGET_CHARS = 8;   // targets this long allow two edits

uint64_t allowed_distance(size_t target_chars) { return target_chars < LONG_TARGET_CHARS ? 1 : 2; }

size_t length_gap(size_t a, size_t b) { return a > b ? a - b : b - a; }

// Decodes into a buffer that keeps its capacity across calls.
void decode_into(std::u32string& out, std::string_view utf8) {
  out.clear();
  for (size_t pos = 0; pos < utf8.size();) out.push_back(core::text::next_scalar(utf8, pos));
}

// edit_distance capped at limit + 1, filling only the cells within `limit` of the
// diagonal: every cell further out is above the limit anyway. Skeletons can be
// far longer than their labels (NFKC expands one character to up to 18), and a
// full table over two such skeletons would cost their product.
uint64_t banded_distance(std::u32string_view a, std::u32string_view b, uint64_t limit) {
  const uint64_t over = limit + 1;
  if (length_gap(a.size(), b.size()) > limit) return over;
  if (a.empty() || b.empty()) return std::max(a.size(), b.size());
  const size_t band = static_cast<size_t>(limit);
  const size_t cols = b.size() + 1;
  // Rows i-2, i-1 and i. Cells read just outside a row's band are set to `over`.
  std::vector<uint64_t> before(cols, over), prev(cols, over), cur(cols, over);
  for (size_t j = 0; j <= std::min(band + 1, b.size()); ++j) prev[j] = std::min<uint64_t>(j, over);
  for (size_t i = 1; i <= a.size(); ++i) {
    const size_t lo = i > band ? i - band : 1;
    const size_t hi = std::min(i + band, b.size());
    cur[0] = std::min<uint64_t>(i, over);
    cur[lo - 1] = lo == 1 ? cur[0] : over;
    for (size_t j = lo; j <= hi; ++j) {
      const uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      uint64_t d = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      cur[j] = std::min(d, over);
    }
    if (hi + 1 < cols) cur[hi + 1] = over;
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// edit_distance for the brand scan: rows on the stack, and an early stop once two
// consecutive rows exceed `limit` (no later cell can come back under it). Returns
// limit + 1 for any distance above the limit.
uint64_t distance_within(std::u32string_view a, std::u32string_view b, uint64_t limit) {
  constexpr size_t MAX_COLS = 128;
  if (a.empty() || b.empty() || b.size() + 1 > MAX_COLS) return banded_distance(a, b, limit);
  uint32_t rows[3][MAX_COLS];  // rotated: i-2, i-1, i
  uint32_t* before = rows[0];
  uint32_t* prev = rows[1];
  uint32_t* cur = rows[2];
  const size_t cols = b.size() + 1;
  for (size_t j = 0; j < cols; ++j) prev[j] = static_cast<uint32_t>(j);
  uint32_t prev_min = 0;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<uint32_t>(i);
    uint32_t row_min = cur[0];
    for (size_t j = 1; j < cols; ++j) {
      const uint32_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      uint32_t d = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      cur[j] = d;
      row_min = std::min(row_min, d);
    }
    if (row_min > limit && prev_min > limit) return limit + 1;
    prev_min = row_min;
    uint32_t* spare = before;
    before = prev;
    prev = cur;
    cur = spare;
  }
  return std::min<uint64_t>(prev[b.size()], limit + 1);
}

// Character histogram of one text, for a cheap lower bound on the edit distance to
// others: each edit changes the multiset of characters by at most one on each
// side, and a swap not at all. Characters above U+007F share one bucket, which
// only lowers the bound.
class BagBound {
 public:
  explicit BagBound(std::u32string_view text) : size_(text.size()) {
    for (char32_t c : text) ++counts_[bucket(c)];
  }
  // max(characters of `other` missing from the text, characters of the text missing from `other`).
  size_t bound(std::u32string_view other) {
    size_t missing = 0;
    for (char32_t c : other)
      if (--counts_[bucket(c)] < 0) ++missing;
    for (char32_t c : other) ++counts_[bucket(c)];
    const size_t shared = other.size() - missing;
    return std::max(missing, size_ - shared);
  }

 private:
  static size_t bucket(char32_t c) { return c < 0x80 ? c : 0x80; }
  std::array<int32_t, 0x81> counts_{};
  size_t size_;
};

}  // namespace

uint64_t edit_distance(std::u32string_view a, std::u32string_view b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // Three rows of the optimal string alignment table: i-2, i-1 and i.
  const size_t cols = b.size() + 1;
  std::vector<uint64_t> before(cols), prev(cols), cur(cols);
  for (size_t j = 0; j < cols; ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j < cols; ++j) {
      const uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      uint64_t d = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before[j - 2] + 1);
      cur[j] = d;
    }
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

uint64_t edit_distance(std::string_view a, std::string_view b) {
  return edit_distance(core::text::decode_utf8(a), core::text::decode_utf8(b));
}

std::vector<uint64_t> diff_positions(std::u32string_view a, std::u32string_view b) {
  if (a.size() >= MAX_LABEL_CHARS || b.size() >= MAX_LABEL_CHARS) return {};
  std::array<std::array<uint32_t, MAX_LABEL_CHARS>, MAX_LABEL_CHARS> d{};
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<uint32_t>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});

  std::vector<uint64_t> out;
  size_t i = a.size(), j = b.size();
  while (i > 0 || j > 0) {
    if (i == 0) {
      out.push_back(0);  // insertion before the start
      --j;
    } else if (d[i][j] == d[i - 1][j] + 1) {
      out.push_back(i - 1);  // deletion of a[i-1]
      --i;
    } else if (j > 0 && a[i - 1] == b[j - 1] && d[i][j] == d[i - 1][j - 1]) {
      --i;
      --j;
    } else if (j > 0 && d[i][j] == d[i - 1][j - 1] + 1) {
      out.push_back(i - 1);  // substitution
      --i;
      --j;
    } else {
      out.push_back(std::min(i, a.size() - 1));  // insertion before a[i]
      --j;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint64_t> diff_positions(std::string_view a, std::string_view b) {
  return diff_positions(core::text::decode_utf8(a), core::text::decode_utf8(b));
}

std::optional<LookalikeMatch> brand_lookalike(std::string_view label, const data::FeatureData& data) {
  const std::u32string lower = core::text::decode_utf8(core::text::to_lower(label));
  if (lower.empty() || lower.size() >= MAX_LABEL_CHARS) return std::nullopt;
  const std::string lower_utf8 = core::text::to_utf8(lower);
  const std::u32string skel = core::text::decode_utf8(data::skeleton(data.confusables, lower_utf8));
  if (skel.size() < MIN_SKELETON_CHARS) return std::nullopt;

  size_t best = data.brands.size();
  uint64_t best_distance = 0;
  std::u32string brand_skel;
  BagBound bag(skel);
  for (size_t i = 0; i < data.brands.size() && i < data.brand_skeletons.size(); ++i) {
    const std::string& brand = data.brands[i];
    // A label that is itself a brand imitates nothing, whatever came before.
    if (lower_utf8 == brand) return std::nullopt;
    const uint64_t allowed = allowed_distance(core::text::scalar_count(brand));
    if (length_gap(skel.size(), core::text::scalar_count(data.brand_skeletons[i])) > allowed) continue;
    decode_into(brand_skel, data.brand_skeletons[i]);
    if (bag.bound(brand_skel) > allowed) continue;
    const uint64_t distance = distance_within(skel, brand_skel, allowed);
    if (distance > allowed) continue;
    if (best == data.brands.size() || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  if (best == data.brands.size()) return std::nullopt;
  return LookalikeMatch{data.brands[best], diff_positions(lower, core::text::decode_utf8(data.brands[best])),
                        best_distance};
}

std::optional<LookalikeMatch> sender_lookalike(std::string_view label, std::string_view sender_label,
                                               const data::FeatureData& data) {
  const std::u32string sender = core::text::decode_utf8(core::text::to_lower(sender_label));
  if (sender.empty() || sender.size() >= MAX_LABEL_CHARS) return std::nullopt;
  const std::string sender_utf8 = core::text::to_utf8(sender);
  const std::u32string sender_skel = core::text::decode_utf8(data::skeleton(data.confusables, sender_utf8));

  const std::u32string lower = core::text::decode_utf8(core::text::to_lower(label));
  if (lower.empty() || lower.size() >= MAX_LABEL_CHARS) return std::nullopt;
  const std::u32string skel = core::text::decode_utf8(data::skeleton(data.confusables, core::text::to_utf8(lower)));
  if (skel.size() < MIN_SKELETON_CHARS) return std::nullopt;
  if (lower == sender) return std::nullopt;

  const uint64_t allowed = allowed_distance(sender.size());
  if (length_gap(skel.size(), sender_skel.size()) > allowed) return std::nullopt;
  const uint64_t distance = banded_distance(skel, sender_skel, allowed);
  if (distance > allowed) return std::nullopt;
  return LookalikeMatch{sender_utf8, diff_positions(lower, sender), distance};
}

}  // namespace features::lookalike
