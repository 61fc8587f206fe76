/*
 * Keeps a Piece's chars and align the same length through every rewrite, so each character still
 * knows which original characters it came from. Normalising steps change a piece through
 * transform, map_chars, filter_chars, prepend or replace_ranges, and each of them writes chars and
 * align together. Splitting first builds Cuts with cut_chars or cut_regex; cut_regex runs the
 * regex over to_utf8 output and maps the byte offsets back to character indices. split_piece then
 * regroups the cuts by behaviour and slices the piece, and original_range folds align into the
 * offsets that tokens report.
 */
#include "tokenize/tokenizer_json_text.h"

#include <algorithm>

#include "core/text.h"
#include "tokenize/tokenizer_json_regex.h"

namespace tokenizer_json {

void transform(Piece& piece, const std::vector<Edit>& edits, size_t skip) {
  std::u32string chars;
  std::vector<Range> align;
  chars.reserve(edits.size());
  align.reserve(edits.size());
  // pos walks the current text, starting past the dropped characters so their ranges are never
  // borrowed.
  size_t pos = skip;
  const Range at_start{piece.orig_start, piece.orig_start};
  for (const Edit& e : edits) {
    Range a;
    if (e.change > 0) {
      // An inserted character borrows the range of the character before pos; at the very start it
      // gets the empty range at orig_start.
      a = pos > 0 && pos - 1 < piece.align.size() ? piece.align[pos - 1] : at_start;
    } else {
      a = pos < piece.align.size() ? piece.align[pos] : (piece.align.empty() ? at_start : piece.align.back());
      // A replacing character keeps only the range of the first character it consumes; with change
      // -2 it consumes three characters.
      pos += 1 + static_cast<size_t>(-e.change);
    }
    chars.push_back(e.c);
    align.push_back(a);
  }
  piece.chars = std::move(chars);
  piece.align = std::move(align);
}

void map_chars(Piece& piece, const std::function<void(char32_t, std::u32string&)>& fn) {
  // In place for as long as every character maps to exactly one.
  std::u32string buf;
  size_t i = 0;
  for (; i < piece.chars.size(); ++i) {
    buf.clear();
    fn(piece.chars[i], buf);
    // The first character that maps to none or to several ends the in-place pass; buf still holds
    // its mapping, which the next loop uses on its first turn (mapped starts true), so fn runs
    // once per character.
    if (buf.size() != 1) break;
    piece.chars[i] = buf[0];
  }
  if (i == piece.chars.size()) return;
  std::u32string chars(piece.chars, 0, i);
  std::vector<Range> align(piece.align.begin(), piece.align.begin() + static_cast<ptrdiff_t>(i));
  chars.reserve(piece.chars.size() + 8);
  align.reserve(piece.chars.size() + 8);
  for (bool mapped = true; i < piece.chars.size(); ++i, mapped = false) {
    if (!mapped) {
      buf.clear();
      fn(piece.chars[i], buf);
    }
    for (char32_t c : buf) {
      chars.push_back(c);
      // Every output of one input character shares that character's range; an input mapped to
      // nothing disappears with its range.
      align.push_back(piece.align[i]);
    }
  }
  piece.chars = std::move(chars);
  piece.align = std::move(align);
}

void filter_chars(Piece& piece, const std::function<bool(char32_t)>& keep) {
  // w never passes i, so compacting in place never overwrites a character not yet read.
  size_t w = 0;
  for (size_t i = 0; i < piece.chars.size(); ++i) {
    if (!keep(piece.chars[i])) continue;
    piece.chars[w] = piece.chars[i];
    piece.align[w] = piece.align[i];
    ++w;
  }
  piece.chars.resize(w);
  piece.align.resize(w);
}

void prepend(Piece& piece, std::u32string_view text) {
  // An empty piece has no front range to borrow, so nothing is inserted.
  if (piece.chars.empty() || text.empty()) return;
  // Every inserted character takes the range of the character it stands before.
  const Range first = piece.align.front();
  piece.chars.insert(0, text);
  piece.align.insert(piece.align.begin(), text.size(), first);
}

void replace_ranges(Piece& piece, const std::vector<std::pair<size_t, size_t>>& ranges,
                    std::u32string_view content) {
  if (ranges.empty()) return;
  std::u32string chars;
  std::vector<Range> align;
  const Range at_start{piece.orig_start, piece.orig_start};
  size_t pos = 0;
  for (auto [s, e] : ranges) {
    for (; pos < s; ++pos) {
      chars.push_back(piece.chars[pos]);
      align.push_back(piece.align[pos]);
    }
    // The replacement takes the range of the last replaced character (or of the
    // character before an empty match).
    Range a = e > 0 ? piece.align[e - 1] : at_start;
    for (char32_t c : content) {
      chars.push_back(c);
      align.push_back(a);
    }
    // Skipping to e drops the replaced characters; with "abc", range (1,2) and content "XY" the
    // result is "aXYc", where X and Y both carry b's range.
    pos = e;
  }
  for (; pos < piece.chars.size(); ++pos) {
    chars.push_back(piece.chars[pos]);
    align.push_back(piece.align[pos]);
  }
  piece.chars = std::move(chars);
  piece.align = std::move(align);
}

Range original_range(const Piece& piece, size_t start, size_t end) {
  // An empty or out-of-bounds request falls back to orig_start plus the indices, giving a
  // zero-width range when start equals end.
  if (start >= end || end > piece.align.size()) {
    return {static_cast<uint32_t>(piece.orig_start + start), static_cast<uint32_t>(piece.orig_start + end)};
  }
  uint32_t lo = piece.align[start].first, hi = piece.align[start].second;
  // The union of the character ranges: (3,4), (3,4) and (5,7) give (3,7).
  for (size_t i = start + 1; i < end; ++i) {
    lo = std::min(lo, piece.align[i].first);
    hi = std::max(hi, piece.align[i].second);
  }
  return {lo, hi};
}

Piece slice(const Piece& piece, size_t start, size_t end) {
  Piece out;
  out.chars = piece.chars.substr(start, end - start);
  out.align.assign(piece.align.begin() + static_cast<ptrdiff_t>(start),
                   piece.align.begin() + static_cast<ptrdiff_t>(end));
  // An empty slice has no ranges to read, so it keeps the parent's start.
  out.orig_start = start < end ? original_range(piece, start, end).first : piece.orig_start;
  return out;
}

void split_piece(Piece&& piece, std::vector<Cut> cuts, SplitBehavior behavior, std::vector<Piece>& out) {
  std::vector<Cut> kept;  // is_match here means "drop"
  kept.reserve(cuts.size());
  switch (behavior) {
    case SplitBehavior::Removed:
      kept = std::move(cuts);
      break;
    case SplitBehavior::Isolated:
      for (Cut c : cuts) kept.push_back({c.start, c.end, false});
      break;
    case SplitBehavior::MergedWithPrevious: {
      bool previous_match = false;
      for (Cut c : cuts) {
        // A match joins the kept cut before it unless that cut was itself a match; for "a,,b" cut
        // at commas this gives [0,2], [2,3], [3,4].
        if (c.is_match && !previous_match && !kept.empty()) {
          kept.back().end = c.end;
        } else {
          kept.push_back({c.start, c.end, false});
        }
        previous_match = c.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous_match = false;
      // Walking backwards lets a match extend the start of the cut after it; the reverse below
      // restores the order.
      for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        if (it->is_match && !previous_match && !kept.empty()) {
          kept.back().start = it->start;
        } else {
          kept.push_back({it->start, it->end, false});
        }
        previous_match = it->is_match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    }
    case SplitBehavior::Contiguous: {
      bool previous_match = false;
      for (Cut c : cuts) {
        // Runs of cuts of the same kind merge; for "a,,b" cut at commas this gives [0,1], [1,3],
        // [3,4].
        if (c.is_match == previous_match && !kept.empty()) {
          kept.back().end = c.end;
        } else {
          kept.push_back({c.start, c.end, false});
        }
        previous_match = c.is_match;
      }
      break;
    }
  }
  // Only a single kept cut spanning a non-empty piece takes this path.
  if (kept.size() == 1 && !kept[0].is_match && kept[0].start == 0 && kept[0].end == piece.chars.size() &&
      !piece.chars.empty()) {
    // The same piece as its whole slice, without copying it.
    piece.orig_start = original_range(piece, 0, piece.chars.size()).first;
    out.push_back(std::move(piece));
    return;
  }
  for (const Cut& c : kept) {
    // Cuts still marked as matches are dropped, and so are empty cuts.
    if (c.is_match || c.start >= c.end) continue;
    out.push_back(slice(piece, c.start, c.end));
  }
}

std::vector<Cut> cut_chars(const Piece& piece, const std::function<bool(char32_t)>& pred) {
  std::vector<Cut> cuts;
  size_t last = 0;
  for (size_t i = 0; i < piece.chars.size(); ++i) {
    if (!pred(piece.chars[i])) continue;
    if (last < i) cuts.push_back({last, i, false});
    // Each matching character is its own one-character match, so adjacent matches stay separate
    // cuts; an empty piece gives no cuts.
    cuts.push_back({i, i + 1, true});
    last = i + 1;
  }
  if (last < piece.chars.size()) cuts.push_back({last, piece.chars.size(), false});
  return cuts;
}

core::Result<std::vector<Cut>> cut_regex(const Piece& piece, const Regex& re, bool invert) {
  std::vector<size_t> offsets;
  // offsets has one entry per character plus the end, so a match ending at the last byte maps to
  // chars.size().
  std::string utf8 = to_utf8(piece.chars, &offsets);
  // A failed search, such as one that hits the retry limit, fails the whole cut.
  auto found = HALVESTA_TRY(re.find_all(utf8));
  auto to_char = [&](size_t byte) {
    // lower_bound turns a byte offset into the index of the character starting there: for "aé" the
    // offsets are {0,1,3}, and byte 3 maps to 2.
    return static_cast<size_t>(std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin());
  };
  std::vector<Cut> cuts;
  size_t prev = 0;
  for (auto [bs, be] : found) {
    size_t s = to_char(bs), e = to_char(be);
    // With invert set, the gaps become the matches and the regex matches become the gaps.
    if (prev != s) cuts.push_back({prev, s, invert});
    cuts.push_back({s, e, !invert});
    prev = e;
  }
  if (prev != piece.chars.size()) cuts.push_back({prev, piece.chars.size(), invert});
  return cuts;
}

std::string to_utf8(std::u32string_view chars, std::vector<size_t>* byte_offsets) {
  std::string out;
  // One byte per character is only a lower bound, reached by ASCII text.
  out.reserve(chars.size());
  if (byte_offsets) {
    byte_offsets->clear();
    byte_offsets->reserve(chars.size() + 1);
  }
  for (char32_t c : chars) {
    // Each offset is taken before the character is appended, so it is where that character starts.
    if (byte_offsets) byte_offsets->push_back(out.size());
    core::text::append_utf8(out, c);
  }
  if (byte_offsets) byte_offsets->push_back(out.size());
  return out;
}

}  // namespace tokenizer_json
