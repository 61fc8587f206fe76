/*
 * Decodes bytes to UTF-8 for each supported encoding. decode uses a single-byte table when one
 * exists and otherwise dispatches to a decoder per family, with UTF-8 sanitizing as the fallback.
 * The multibyte decoders read through Stream, whose prepend lets a byte be read again after an
 * error, and write through Out, which appends UTF-8 and one U+FFFD per error. Big5, Shift_JIS,
 * EUC-KR and EUC-JP share one lead/trail loop, with a small codec type supplying the byte rules.
 * GB18030 and ISO-2022-JP run their own state machines.
 */
#include "mail/charset_decode.h"

#include <algorithm>
#include <cstdint>

#include "core/text.h"

namespace mail::encoding {

namespace {

constexpr int EOQ = -1;  // end of queue, the standard's end-of-stream token

// The standard's input stream: bytes, then end-of-queue for ever, with the
// "prepend" operation that lets a decoder read a token again.
class Stream {
 public:
  explicit Stream(std::string_view bytes) : bytes_(bytes) {}
  int read() {
    // Tokens given back to the stream are read before new bytes. pending_ works as a stack.
    if (pending_count_ > 0) return pending_[--pending_count_];
    if (pos_ < bytes_.size()) return static_cast<uint8_t>(bytes_[pos_++]);
    return EOQ;
  }
  // Tokens come back in the order given: prepend({a, b}) reads a, then b.
  void prepend(std::initializer_list<int> tokens) {
    // Pushes from the last token to the first, so the first token ends on top. pending_ has four
    // slots, and the largest single prepend here is three tokens.
    for (auto it = tokens.end(); it != tokens.begin();) pending_[pending_count_++] = *--it;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  int pending_[4] = {};
  int pending_count_ = 0;
};

bool in(int b, int lo, int hi) { return b >= lo && b <= hi; }
bool is_ascii(int b) { return in(b, 0x00, 0x7F); }

class Out {
 public:
  explicit Out(size_t hint) { s_.reserve(hint); }
  void put(char32_t c) { core::text::append_utf8(s_, c); }
  void error() { put(core::text::REPLACEMENT); }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

template <typename T, size_t N>
uint32_t index_at(const T (&index)[N], long pointer) {
  // A pointer of -1 or one past the table reads as 0, which every caller treats as no code point.
  if (pointer < 0 || static_cast<size_t>(pointer) >= N) return 0;
  return index[pointer];
}

std::string decode_single_byte(std::string_view bytes, const uint16_t* table) {
  Out out(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) out.put(b);
    else if (uint16_t cp = table[b - 0x80]) out.put(cp);
    else out.error();
  }
  return out.take();
}

std::string decode_x_user_defined(std::string_view bytes) {
  Out out(bytes.size());
  // High bytes map to U+F780 onward, so 0x80 gives U+F780 and 0xFF gives U+F7FF.
  for (unsigned char b : bytes) out.put(b < 0x80 ? char32_t{b} : char32_t{0xF780u + b - 0x80});
  return out.take();
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  Out out(bytes.size());
  char16_t lead_surrogate = 0;
  size_t i = 0;
  // Reads only whole two-byte units. i stops at the first byte that lacks a partner, which the
  // check after the loop sees.
  for (; i + 1 < bytes.size(); i += 2) {
    uint8_t b0 = static_cast<uint8_t>(bytes[i]), b1 = static_cast<uint8_t>(bytes[i + 1]);
    char16_t unit = big_endian ? char16_t((b0 << 8) | b1) : char16_t((b1 << 8) | b0);
    if (lead_surrogate) {
      char16_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Combines a surrogate pair: lead 0xD83D and trail 0xDE00 give 0x10000 + (0x3D << 10) +
        // 0x200 = U+1F600.
        out.put(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      out.error();  // the unit after an unpaired lead is read again below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) lead_surrogate = unit;
    else if (unit >= 0xDC00 && unit <= 0xDFFF) out.error();
    else out.put(unit);
  }
  // A lone trailing byte or lead surrogate gives one error together.
  if (lead_surrogate || i < bytes.size()) out.error();
  return out.take();
}

std::string decode_gb18030(std::string_view bytes) {
  // Maps a four-byte pointer through the ranges table by finding the entry with the greatest
  // pointer not above it and adding the difference to that entry's code point. Pointers in the
  // excluded spans give 0.
  const auto ranges_code_point = [](long pointer) -> uint32_t {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    const auto* first = INDEX_GB18030_RANGES;
    const auto* last = first + std::size(INDEX_GB18030_RANGES);
    // The last entry whose pointer is at most `pointer`; the first entry's pointer is 0.
    const auto* it = std::upper_bound(first, last, pointer, [](long p, const uint32_t(&e)[2]) { return p < static_cast<long>(e[0]); });
    --it;
    // For example, an entry {p, c} and the pointer p + 5 give c + 5.
    return (*it)[1] + static_cast<uint32_t>(pointer - (*it)[0]);
  };
  Stream in_(bytes);
  Out out(bytes.size());
  // These hold the bytes of the sequence read so far. All three at zero means no sequence is open,
  // and zero is never a valid byte in any of these positions.
  int first = 0, second = 0, third = 0;
  for (;;) {
    int b = in_.read();
    if (b == EOQ) {
      // A sequence cut off by the end gives one error. The next read sees the end again with
      // nothing open and stops.
      if (first == 0 && second == 0 && third == 0) break;
      first = second = third = 0;
      out.error();
      continue;
    }
    if (third != 0) {
      if (!in(b, 0x30, 0x39)) {
        // The second, third and current bytes are read again, since any of them may start a valid
        // sequence. Only the first byte is dropped with the error.
        in_.prepend({second, third, b});
        first = second = third = 0;
        out.error();
        continue;
      }
      // In a four-byte pointer the first and third bytes run over 126 values and the second and
      // fourth over 10. For example, bytes 81 30 81 30 give pointer 0 and 81 30 81 31 give pointer
      // 1.
      long pointer = ((first - 0x81) * 10L * 126 * 10) + ((second - 0x30) * 10L * 126) + ((third - 0x81) * 10L) + b - 0x30;
      first = second = third = 0;
      uint32_t cp = ranges_code_point(pointer);
      if (cp == 0) out.error(); else out.put(cp);
      continue;
    }
    if (second != 0) {
      if (in(b, 0x81, 0xFE)) { third = b; continue; }
      // The second byte was a digit but the current byte cannot be a third byte, so both go back
      // to be read again.
      in_.prepend({second, b});
      first = second = 0;
      out.error();
      continue;
    }
    if (first != 0) {
      if (in(b, 0x30, 0x39)) { second = b; continue; }
      int lead = first;
      first = 0;
      long pointer = -1;
      // Two-byte pointer: 190 trail values per lead, skipping 0x7F. Lead 0x81 gives pointer 0 with
      // trail 0x40, 62 with 0x7E and 63 with 0x80.
      int offset = b < 0x7F ? 0x40 : 0x41;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) pointer = (lead - 0x81) * 190L + (b - offset);
      if (uint32_t cp = index_at(INDEX_GB18030, pointer)) { out.put(cp); continue; }
      // Only an ASCII trail byte is read again. A non-ASCII trail byte is consumed with the lead
      // in the single error.
      if (is_ascii(b)) in_.prepend({b});
      out.error();
      continue;
    }
    if (is_ascii(b)) out.put(b);
    else if (b == 0x80) out.put(0x20AC);
    else if (in(b, 0x81, 0xFE)) first = b;
    else out.error();
  }
  return out.take();
}

// What a trail byte did: wrote a character, was an error (an ASCII trail byte is
// then read again), or leads a longer sequence.
enum class Trail : uint8_t { Written, Error, Lead };

// The loop of the decoders that read a lead byte and then a trail byte (Big5,
// Shift_JIS, EUC-KR, EUC-JP). `codec` says which bytes lead, what a byte alone
// gives and what a lead and a trail byte give.
template <typename Codec>
std::string decode_double_byte(std::string_view bytes, Codec codec) {
  Stream in_(bytes);
  Out out(bytes.size());
  // lead is 0 while no lead byte is pending, and no codec accepts 0 as a lead.
  int lead = 0;
  for (;;) {
    int b = in_.read();
    if (b == EOQ) {
      if (lead == 0) break;
      lead = 0;
      out.error();
      continue;
    }
    if (lead != 0) {
      const int l = lead;
      lead = 0;
      // lead is cleared before pair runs, so only a Trail::Lead result makes b the new pending
      // lead. EucJp relies on this for the pair after 0x8F.
      const Trail t = codec.pair(l, b, out);
      if (t == Trail::Written) continue;
      if (t == Trail::Lead) {
        lead = b;
        continue;
      }
      // An ASCII trail byte goes back to be decoded on its own after the error.
      if (is_ascii(b)) in_.prepend({b});
      out.error();
      continue;
    }
    if (codec.is_lead(b)) lead = b;
    else codec.single(b, out);
  }
  return out.take();
}

// Writes the code point an index gave, or reports an error when it gave none (0).
Trail written(uint32_t cp, Out& out) {
  if (!cp) return Trail::Error;
  out.put(cp);
  return Trail::Written;
}

void ascii_or_error(int b, Out& out) {
  if (is_ascii(b)) out.put(b);
  else out.error();
}

struct Big5 {
  static bool is_lead(int b) { return in(b, 0x81, 0xFE); }
  static void single(int b, Out& out) { ascii_or_error(b, out); }
  static Trail pair(int lead, int b, Out& out) {
    long pointer = -1;
    // Big5 pointer: 157 trail values per lead, 0x40..0x7E and then 0xA1..0xFE. Lead 0x81 gives
    // pointer 0 with trail 0x40, 62 with 0x7E and 63 with 0xA1.
    int offset = b < 0x7F ? 0x40 : 0x62;
    if (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE)) pointer = (lead - 0x81) * 157L + (b - offset);
    // Four pointers map to a base letter and a combining mark.
    switch (pointer) {
      case 1133: out.put(0x00CA); out.put(0x0304); return Trail::Written;
      case 1135: out.put(0x00CA); out.put(0x030C); return Trail::Written;
      case 1164: out.put(0x00EA); out.put(0x0304); return Trail::Written;
      case 1166: out.put(0x00EA); out.put(0x030C); return Trail::Written;
      default: break;
    }
    return written(index_at(INDEX_BIG5, pointer), out);
  }
};

struct ShiftJis {
  static bool is_lead(int b) { return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC); }
  static void single(int b, Out& out) {
    // Bytes 0xA1..0xDF are single-byte half-width katakana from U+FF61, so 0xA1 gives U+FF61 and
    // 0xDF gives U+FF9F.
    if (is_ascii(b) || b == 0x80) out.put(b);
    else if (in(b, 0xA1, 0xDF)) out.put(0xFF61 - 0xA1 + b);
    else out.error();
  }
  static Trail pair(int lead, int b, Out& out) {
    long pointer = -1;
    int offset = b < 0x7F ? 0x40 : 0x41;
    // The two lead runs join into one: 0xE0 - 0xC1 = 0x1F, which follows 0x9F - 0x81 = 0x1E.
    int lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
    if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) pointer = (lead - lead_offset) * 188L + b - offset;
    // Pointers 8836..10715 map straight into the private-use area from U+E000, so 8836 gives
    // U+E000 and 10715 gives U+E757.
    if (pointer >= 8836 && pointer <= 10715) return written(static_cast<uint32_t>(0xE000 - 8836 + pointer), out);
    return written(index_at(INDEX_JIS0208, pointer), out);
  }
};

struct EucKr {
  static bool is_lead(int b) { return in(b, 0x81, 0xFE); }
  static void single(int b, Out& out) { ascii_or_error(b, out); }
  static Trail pair(int lead, int b, Out& out) {
    long pointer = -1;
    // EUC-KR pointer: 190 trail values 0x41..0xFE per lead, so lead 0x81 with trail 0x41 gives
    // pointer 0.
    if (in(b, 0x41, 0xFE)) pointer = (lead - 0x81) * 190L + (b - 0x41);
    return written(index_at(INDEX_EUC_KR, pointer), out);
  }
};

// 0x8E leads a half-width katakana; 0x8F leads a JIS X 0212 pair.
struct EucJp {
  // Carries state across two pair calls: it is set when 0x8F is followed by a byte that becomes
  // the next lead, and read and cleared on the following pair.
  bool jis0212 = false;

  static bool is_lead(int b) { return b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE); }
  static void single(int b, Out& out) { ascii_or_error(b, out); }
  Trail pair(int lead, int b, Out& out) {
    if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
      out.put(0xFF61 - 0xA1 + b);
      return Trail::Written;
    }
    if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
      // Returning Lead makes this trail byte the new lead, so the next byte completes a JIS X 0212
      // pair.
      jis0212 = true;
      return Trail::Lead;
    }
    uint32_t cp = 0;
    if (in(lead, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
      long pointer = (lead - 0xA1) * 94L + b - 0xA1;
      cp = jis0212 ? index_at(INDEX_JIS0212, pointer) : index_at(INDEX_JIS0208, pointer);
    }
    // Cleared whether or not the lookup succeeded, so a failed JIS X 0212 pair leaves the next
    // pair in JIS X 0208.
    jis0212 = false;
    return written(cp, out);
  }
};

std::string decode_iso_2022_jp(std::string_view bytes) {
  // output_state is the mode the last valid escape chose. The escape states return to it when an
  // escape sequence is malformed.
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  Stream in_(bytes);
  Out out(bytes.size());
  State state = State::Ascii, output_state = State::Ascii;
  int lead = 0;
  bool output = false;  // the standard's "output flag": an escape just switched state
  for (;;) {
    int b = in_.read();
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        if (b == 0x1B) { state = State::EscapeStart; continue; }
        // End of input returns only from the mode states. The other states first report their
        // unfinished sequence and push tokens back, so the end is seen again here.
        if (b == EOQ) return out.take();
        // Any ordinary byte clears the flag, so only two escapes with nothing between them are
        // reported.
        output = false;
        // 0x0E and 0x0F are errors even in the ASCII modes.
        if (state == State::Ascii && is_ascii(b) && b != 0x0E && b != 0x0F) out.put(b);
        else if (state == State::Roman && b == 0x5C) out.put(0x00A5);
        else if (state == State::Roman && b == 0x7E) out.put(0x203E);
        else if (state == State::Roman && is_ascii(b) && b != 0x0E && b != 0x0F) out.put(b);
        else if (state == State::Katakana && in(b, 0x21, 0x5F)) out.put(0xFF61 - 0x21 + b);
        else if (state == State::LeadByte && in(b, 0x21, 0x7E)) { lead = b; state = State::TrailByte; }
        else out.error();
        continue;
      case State::TrailByte:
        // An escape in the middle of a pair reports the unfinished pair and starts reading the
        // escape.
        if (b == 0x1B) { state = State::EscapeStart; out.error(); continue; }
        state = State::LeadByte;
        if (in(b, 0x21, 0x7E)) {
          // Rows and columns are 94 wide from 0x21, so bytes 0x21 0x21 give pointer 0.
          uint32_t cp = index_at(INDEX_JIS0208, (lead - 0x21) * 94L + b - 0x21);
          if (cp) out.put(cp); else out.error();
          continue;
        }
        // The end token is pushed back so that the LeadByte state reads it next and returns.
        if (b == EOQ) in_.prepend({b});
        out.error();
        continue;
      case State::EscapeStart:
        if (b == 0x24 || b == 0x28) { lead = b; state = State::Escape; continue; }
        // A byte that does not continue an escape is read again in the current mode. The ESC byte
        // alone becomes the error.
        in_.prepend({b});
        output = false;
        state = output_state;
        out.error();
        continue;
      case State::Escape: {
        int l = lead;
        lead = 0;
        std::optional<State> next;
        if (l == 0x28 && b == 0x42) next = State::Ascii;
        else if (l == 0x28 && b == 0x4A) next = State::Roman;
        else if (l == 0x28 && b == 0x49) next = State::Katakana;
        else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          bool was_output = output;
          output = true;
          if (was_output) out.error();  // two escapes in a row
          continue;
        }
        // Both bytes after ESC go back, so only ESC is reported and the rest decodes in the
        // current mode.
        in_.prepend({l, b});
        output = false;
        state = output_state;
        out.error();
        continue;
      }
    }
  }
}

}  // namespace

std::optional<Encoding> lookup_label(std::string_view label) {
  const auto* first = LABELS;
  const auto* last = LABELS + std::size(LABELS);
  // Binary search: LABELS must be sorted by label in std::string_view order, or labels are missed.
  const auto* it = std::lower_bound(first, last, label, [](const LabelEntry& e, std::string_view l) { return e.label < l; });
  if (it == last || it->label != label) return std::nullopt;
  return it->encoding;
}

std::string decode(std::string_view bytes, Encoding e) {
  // Single-byte encodings are recognised by having a table. Every other encoding goes through the
  // switch.
  if (const uint16_t* table = single_byte_table(e)) return decode_single_byte(bytes, table);
  switch (e) {
    case Encoding::gbk:
    case Encoding::gb18030: return decode_gb18030(bytes);
    case Encoding::big5: return decode_double_byte(bytes, Big5{});
    case Encoding::euc_jp: return decode_double_byte(bytes, EucJp{});
    case Encoding::iso_2022_jp: return decode_iso_2022_jp(bytes);
    case Encoding::shift_jis: return decode_double_byte(bytes, ShiftJis{});
    case Encoding::euc_kr: return decode_double_byte(bytes, EucKr{});
    case Encoding::utf_16be: return decode_utf16(bytes, true);
    case Encoding::utf_16le: return decode_utf16(bytes, false);
    case Encoding::x_user_defined: return decode_x_user_defined(bytes);
    // Any encoding without its own case, such as the replacement encoding, is read as UTF-8.
    default: return core::text::sanitize_utf8(bytes);
  }
}

}  // namespace mail::encoding
