/*
 * Encodes code points to punycode and decodes them back with the Bootstring parameters below,
 * returning nothing wherever a running value would pass the uint32_t range. Encoding copies the
 * ASCII code points first, then emits one variable-length number per non-ASCII occurrence: it
 * visits code points in ascending order and uses a Fenwick tree to count the positions already
 * handled. Decoding reads those numbers back and inserts each code point at the slot it encodes.
 * Both sides use adapt and threshold, so the bias changes the same way in each.
 */
#include "features/punycode.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace features::punycode {
namespace {

constexpr uint32_t BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700;
constexpr uint32_t INITIAL_BIAS = 72, INITIAL_N = 128;
constexpr uint32_t MAX_U32 = std::numeric_limits<uint32_t>::max();

// Recomputes the bias after each coded delta: damp it (by DAMP the first time, else by 2), add a
// share for the grown length, then count the BASE steps it needs. E.g. delta 5, numpoints 1,
// first_time: 5 / 700 = 0, the loop is skipped, and the result is 0.
uint32_t adapt(uint32_t delta, uint32_t numpoints, bool first_time) {
  delta = first_time ? delta / DAMP : delta / 2;
  delta += delta / numpoints;
  uint32_t k = 0;
  while (delta > ((BASE - TMIN) * TMAX) / 2) {
    delta /= BASE - TMIN;
    k += BASE;
  }
  return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

// Values 0..25 become a..z and 26..35 become 0..9; every caller passes a value below 36.
char encode_digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Letters of either case are accepted, although encode_digit writes only lower case.
std::optional<uint32_t> decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  return std::nullopt;
}

// Clamps k - bias into [TMIN, TMAX]. With bias 72: k 36 gives 1, k 90 gives 18, k 108 gives 26.
uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return TMIN;
  if (k >= bias + TMAX) return TMAX;
  return k - bias;
}

// Rejects values above U+10FFFF and the surrogate range.
bool is_scalar(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Counts marked positions in a range in logarithmic time (a Fenwick tree).
class PositionCounter {
 public:
  // Slot 0 is unused, and position p lives at p + 1, hence size + 1 slots.
  explicit PositionCounter(size_t size) : tree_(size + 1, 0) {}
  void add(size_t pos) {
    // i & (~i + 1) is the lowest set bit of i, the Fenwick step.
    for (size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }
  // Marked positions in [from, to).
  size_t count(size_t from, size_t to) const { return from >= to ? 0 : prefix(to) - prefix(from); }

 private:
  // Sum of the marks in [0, end).
  size_t prefix(size_t end) const {
    size_t sum = 0;
    for (size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  std::vector<size_t> tree_;
};

}  // namespace

std::optional<std::string> encode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  // The dash is written only after at least one basic code point. A label with no basic part
  // therefore has no dash, because every digit is a letter or a number.
  if (basic > 0) out.push_back('-');

  // The textbook loop rescans the whole input once per distinct code point, which
  // is quadratic in a long label. The same deltas come from visiting the code
  // points in ascending order, each occurrence in input order, and counting the
  // smaller ones between occurrences with a Fenwick tree over positions.
  std::vector<std::pair<char32_t, size_t>> pending;
  for (size_t pos = 0; pos < input.size(); ++pos)
    if (input[pos] >= 0x80) pending.emplace_back(input[pos], pos);
  // Sorting the pairs orders them by code point, then by position, which is the order the deltas
  // are emitted in.
  std::sort(pending.begin(), pending.end());
  PositionCounter smaller(input.size());
  // At first only ASCII positions are marked. Each code point's positions are marked once it is
  // done, so the tree always holds exactly the code points below the current one.
  for (size_t pos = 0; pos < input.size(); ++pos)
    if (input[pos] < 0x80) smaller.add(pos);

  uint32_t n = INITIAL_N, delta = 0, bias = INITIAL_BIAS;
  const auto add_delta = [&delta](size_t count) {
    if (count > MAX_U32 - delta) return false;
    delta += static_cast<uint32_t>(count);
    return true;
  };
  for (size_t first = 0; first < pending.size();) {
    const uint32_t m = pending[first].first;
    size_t last = first;
    while (last < pending.size() && pending[last].first == m) ++last;
    // Raising n to m costs (m - n) for each of the handled + 1 insertion slots. The check divides
    // so that it cannot overflow itself. E.g. a lone U+0085 adds (133 - 128) * 1 = 5.
    if (m - n > (MAX_U32 - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    size_t from = 0;  // positions before it were counted for the previous occurrence
    for (size_t i = first; i < last; ++i) {
      const size_t pos = pending[i].second;
      // Each smaller code point between the previous occurrence and this one adds one to delta.
      if (!add_delta(smaller.count(from, pos))) return std::nullopt;
      uint32_t q = delta;
      // Writes delta as a variable-length number in which a digit below the threshold ends it.
      // Delta 5 with bias 72: k 36 has t 1 and writes 1 + 4 % 35 = 5 'f', leaving q = 0; k 72 has
      // t 1, and since 0 < 1 it writes 'a'. The result is "fa".
      for (uint32_t k = BASE;; k += BASE) {
        const uint32_t t = threshold(k, bias);
        if (q < t) break;
        out.push_back(encode_digit(t + (q - t) % (BASE - t)));
        q = (q - t) / (BASE - t);
      }
      out.push_back(encode_digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
      from = pos + 1;
    }
    // Smaller positions after the last occurrence carry over into the next code point's delta.
    if (!add_delta(smaller.count(from, input.size()))) return std::nullopt;
    for (size_t i = first; i < last; ++i) smaller.add(pending[i].second);
    first = last;
    // Both delta and n step past m, so the next m - n starts just above the code point just
    // finished.
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> decode(std::string_view input) {
  for (char c : input)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::u32string out;
  const size_t dash = input.rfind('-');
  size_t in = 0;
  // A dash at index 0 leaves no basic part, and the whole input is read as digits; '-' then fails
  // decode_digit.
  if (dash != std::string_view::npos && dash > 0) {
    for (size_t i = 0; i < dash; ++i) out.push_back(static_cast<char32_t>(input[i]));
    in = dash + 1;
  }
  uint32_t n = INITIAL_N, i = 0, bias = INITIAL_BIAS;
  while (in < input.size()) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    // Reads one number. w is the product of BASE - t over the earlier digits, and input that ends
    // mid-number fails.
    for (uint32_t k = BASE;; k += BASE) {
      if (in >= input.size()) return std::nullopt;
      const auto digit = decode_digit(input[in++]);
      if (!digit) return std::nullopt;
      if (*digit > (MAX_U32 - i) / w) return std::nullopt;
      i += *digit * w;
      const uint32_t t = threshold(k, bias);
      if (*digit < t) break;
      if (w > MAX_U32 / (BASE - t)) return std::nullopt;
      w *= BASE - t;
    }
    // The new code point can go into any of out.size() + 1 slots.
    const uint32_t len = static_cast<uint32_t>(out.size()) + 1;
    bias = adapt(i - oldi, len, oldi == 0);
    // i / len is how far n advances and i % len is the slot. "fa" decodes to i 5 with len 1, which
    // gives n 133 at slot 0.
    if (i / len > MAX_U32 - n) return std::nullopt;
    n += i / len;
    i %= len;
    if (!is_scalar(n)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // The next delta counts from the slot after the inserted code point.
    ++i;
  }
  return out;
}

}  // namespace features::punycode
