// The strict pull reader. Error texts and the places they point at follow
// serde_json, so messages read the same as those of the system's other tools:
// an error about a byte still ahead points at that byte, one about something
// already read points at its last byte, and a record's missing or repeated
// member is placed once its closing bracket has been looked at.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/text.h"

namespace core::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal literal that from_chars found out of range is too large
// (rather than too small, which reads as zero).
bool literal_overflows(std::string_view token) {
  // The token comes from parse_number, so it is non-empty and keeps the number grammar; a leading
  // minus has no effect on size and is skipped.
  size_t i = token[0] == '-' ? 1 : 0;
  // Example: "123.4" ends at 3, and "0.001" ends at -2, because each zero after the point and
  // before the first non-zero digit lowers it by one.
  long long magnitude = 0;  // power of ten of the first non-zero digit, plus one
  bool seen_nonzero = false;
  bool after_point = false;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    char c = token[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!seen_nonzero) {
      if (c == '0') {
        if (after_point) --magnitude;
        continue;
      }
      seen_nonzero = true;
    }
    if (!after_point) ++magnitude;
  }
  // A mantissa of only zeros is never too large, whatever its exponent.
  if (!seen_nonzero) return false;
  long long exponent = 0;
  if (i < token.size()) {
    ++i;
    bool negative = false;
    // parse_number only lets a token end in an exponent with at least one digit, so the byte after
    // 'e' exists.
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    // Clamping keeps a very long exponent from overflowing; one billion is far outside the double
    // range, so the sign of the test below is unchanged.
    for (; i < token.size(); ++i) exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // The sum is the decimal order of the value plus one. "1e400" gives 1 + 400 > 0, so it is too
  // large; "1e-400" gives 1 - 400, so it is too small and becomes zero.
  return magnitude + exponent > 0;
}

}  // namespace

// Only the field chosen by kind holds the number; the other two stay zero.
struct Reader::Number {
  enum Kind { U64, I64, F64 } kind = U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  // serde's "Unexpected" text for this number.
  std::string describe() const {
    switch (kind) {
      // For example, U64 with u = 5 gives "integer `5`".
      case U64: return "integer `" + std::to_string(u) + "`";
      case I64: return "integer `" + std::to_string(i) + "`";
      default: return "floating point `" + format_number(f) + "`";
    }
  }
};

Reader::Reader(std::string_view text, ReadOptions options) : text_(text), max_depth_(options.max_depth) {}

// Only the first failure is kept and later calls do nothing. An unpositioned error gets its index
// later from place_error.
void Reader::set_error(std::string message, size_t index, bool positioned) {
  if (has_error_) return;
  has_error_ = true;
  error_message_ = std::move(message);
  error_index_ = index;
  error_positioned_ = positioned;
}

// Used for bytes already consumed: pos_ is one past the last read byte, so error() reports that
// byte's 1-based column.
bool Reader::fail_here(std::string message) {
  set_error(std::move(message), pos_, true);
  return false;
}

bool Reader::fail_peek(std::string message) {
  // Used for the byte still ahead at pos_: pos_ + 1 gives its 1-based column. At end of input the
  // index is capped at the text size.
  set_error(std::move(message), std::min(text_.size(), pos_ + 1), true);
  return false;
}

// Records the message now and leaves the position to place_error, which sets it once a closing
// bracket has been consumed.
bool Reader::fail_late(std::string message) {
  set_error(std::move(message), 0, false);
  return false;
}

void Reader::place_error() {
  // An error that already has a position keeps it.
  if (has_error_ && !error_positioned_) {
    error_positioned_ = true;
    error_index_ = pos_;
  }
}

Error Reader::error(bool with_position) const {
  // Without position the message is returned unchanged. Without any recorded error the text is "no
  // error", placed at pos_.
  std::string message = has_error_ ? error_message_ : "no error";
  if (!with_position) return Error(ErrorKind::InvalidInput, message);
  size_t index = std::min(error_positioned_ ? error_index_ : pos_, text_.size());
  std::string_view before = text_.substr(0, index);
  size_t last_newline = before.rfind('\n');
  size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  return Error(ErrorKind::InvalidInput, message);
}

void Reader::skip_white_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // Only the four JSON whitespace bytes are skipped; any other byte, including a form feed,
    // stops the loop.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Leaves pos_ on the first byte of the value without consuming it; fails at once if an error is
// already recorded.
bool Reader::peek_value(char& c) {
  if (has_error_) return false;
  skip_white_space();
  if (pos_ >= text_.size()) return fail_peek("EOF while parsing a value");
  c = text_[pos_];
  return true;
}

// Callers have already consumed the first letter. Each byte is consumed before it is compared, so
// "expected ident" points at the mismatched byte itself.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// Expects the opening quote to be consumed already; on success pos_ is just past the closing
// quote.
bool Reader::parse_string_raw(std::string& out) {
  out.clear();
  for (;;) {
    size_t run = pos_;
    while (run < text_.size()) {
      auto c = static_cast<unsigned char>(text_[run]);
      // The byte is read as unsigned so bytes of 0x80 and above stay in the plain run instead of
      // being taken as control characters.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') {
      // UTF-8 is checked once, on the whole decoded text. Escapes add only well-formed UTF-8, so
      // only raw input bytes can fail here.
      if (!text::is_valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](uint32_t& n) {
          // With fewer than four bytes left, pos_ is moved to the end so the EOF error points
          // there.
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return fail_here("EOF while parsing a string");
          }
          n = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(text_[pos_++]);
            // pos_ has already passed the bad byte, so the error lands on it.
            if (h < 0) return fail_here("invalid escape");
            n = n * 16 + static_cast<uint32_t>(h);
          }
          return true;
        };
        uint32_t n = 0;
        if (!hex4(n)) return false;
        // A value in the low-surrogate range cannot begin a pair, so it is rejected.
        if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
            if (text_[pos_++] != want) return fail_here("unexpected end of hex escape");
          }
          uint32_t low = 0;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(n));
        break;
      }
      default: return fail_here("invalid escape");
    }
  }
}

// Precondition: pos_ is inside the text on '-' or a digit, which every caller checks first.
// Integers become U64 or I64 when they fit; everything else is read as a double.
bool Reader::parse_number(Number& n) {
  const size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
  char first = text_[pos_++];
  if (first == '0') {
    // A leading zero cannot be followed by more digits, so "01" fails at its second byte.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_here("invalid number");
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size()) return fail_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) {
      // The bad byte is consumed so that the error points at it.
      ++pos_;
      return fail_here("invalid number");
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  std::string_view token = text_.substr(start, pos_ - start);
  if (!is_float) {
    std::string_view digits = token.substr(negative ? 1 : 0);
    uint64_t magnitude = 0;
    // Integers larger than the u64 maximum fail here and fall through to the double path, so
    // "18446744073709551616" reads as F64.
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc()) {
      constexpr uint64_t I64_MIN_MAGNITUDE = uint64_t{1} << 63;
      if (!negative) {
        n.kind = Number::U64;
        n.u = magnitude;
        return true;
      }
      // A magnitude of 2^63 is mapped straight to the minimum, because negating it as int64 would
      // overflow.
      if (magnitude != 0 && magnitude <= I64_MIN_MAGNITUDE) {
        n.kind = Number::I64;
        n.i = magnitude == I64_MIN_MAGNITUDE ? std::numeric_limits<int64_t>::min()
                                              : -static_cast<int64_t>(magnitude);
        return true;
      }
      // "-0" and negatives beyond i64 read as floats, as in serde_json.
    }
  }
  double f = 0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), f);
  // from_chars reports both overflow and underflow as out of range, so literal_overflows decides
  // which. Underflow becomes a zero with the literal's sign, so "-1e-400" gives -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (literal_overflows(token)) return fail_here("number out of range");
    f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || std::isinf(f)) {
    return fail_here("number out of range");
  }
  n.kind = Number::F64;
  n.f = f;
  return true;
}

// Consumes a mismatched scalar so the message can name it and the error points at its last byte. A
// bracket is not consumed and is named only by kind. An error inside the scalar wins over the type
// error.
bool Reader::fail_invalid_type(std::string_view expected) {
  if (has_error_) return false;
  skip_white_space();
  std::string what;
  // At end of input '\0' matches no branch and gives "expected value".
  char c = pos_ < text_.size() ? text_[pos_] : '\0';
  if (c == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return false;
    what = "null";
  } else if (c == 't') {
    ++pos_;
    if (!parse_ident("rue")) return false;
    what = "boolean `true`";
  } else if (c == 'f') {
    ++pos_;
    if (!parse_ident("alse")) return false;
    what = "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    Number n;
    if (!parse_number(n)) return false;
    what = n.describe();
  } else if (c == '"') {
    ++pos_;
    std::string s;
    if (!parse_string_raw(s)) return false;
    what = "string " + quote_debug(s);
  } else if (c == '[') {
    what = "sequence";
  } else if (c == '{') {
    what = "map";
  } else {
    return fail_peek("expected value");
  }
  // Example: expected "a string" on input 12 gives "invalid type: integer `12`, expected a
  // string".
  return fail_here("invalid type: " + what + ", expected " + std::string(expected));
}

bool Reader::read_string(std::string& out) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '"') return fail_invalid_type("a string");
  ++pos_;
  return parse_string_raw(out);
}

bool Reader::read_bool(bool& out) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c == 't' || c == 'f') {
    ++pos_;
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  return fail_invalid_type("a boolean");
}

// max lets a caller narrow the range. Example: with max 255, "256" gives "invalid value: integer
// `256`, expected ..."; a negative number is an invalid value and a float is an invalid type.
bool Reader::read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::F64)
    return fail_here("invalid type: " + n.describe() + ", expected " + std::string(expected));
  if (n.kind == Number::I64 || n.u > max)
    return fail_here("invalid value: " + n.describe() + ", expected " + std::string(expected));
  out = n.u;
  return true;
}

bool Reader::read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::F64)
    return fail_here("invalid type: " + n.describe() + ", expected " + std::string(expected));
  // Negative input is checked against both bounds. Non-negative input is in U64 form and is
  // checked only against max.
  bool in_range = n.kind == Number::I64 ? (n.i >= min && n.i <= max) : n.u <= static_cast<uint64_t>(max);
  if (!in_range) return fail_here("invalid value: " + n.describe() + ", expected " + std::string(expected));
  out = n.kind == Number::I64 ? n.i : static_cast<int64_t>(n.u);
  return true;
}

// Any number is accepted. Integers above 2^53 in size may be rounded by the conversion.
bool Reader::read_double(double& out, std::string_view expected) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::U64: out = static_cast<double>(n.u); break;
    case Number::I64: out = static_cast<double>(n.i); break;
    default: out = n.f; break;
  }
  return true;
}

// Only a value starting with 'n' is consumed. Anything else, including end of input, returns true
// with was_null false and leaves the value for the caller. A word starting with 'n' that is not
// "null" fails.
bool Reader::read_null_if_present(bool& was_null) {
  was_null = false;
  if (has_error_) return false;
  skip_white_space();
  if (pos_ >= text_.size() || text_[pos_] != 'n') return true;
  ++pos_;
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// The depth limit is checked before the bracket is consumed, so the error points at the bracket.
// Each successful enter must be matched by a close_array or close_object, which lower depth_.
bool Reader::enter(std::string_view expected, char open) {
  char c = 0;
  if (!peek_value(c)) return false;
  if (c != open) return fail_invalid_type(expected);
  if (depth_ >= max_depth_) return fail_peek("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

bool Reader::open_array(std::string_view expected) { return enter(expected, '['); }
bool Reader::open_object(std::string_view expected) { return enter(expected, '{'); }

// Call after open_array until more is false. When more is true the caller reads one element. A
// true return with more false means ']' is next but not consumed; close_array consumes it.
// group.first lets the first element come without a comma.
bool Reader::next_element(Group& group, bool& more) {
  more = false;
  if (has_error_) return false;
  skip_white_space();
  if (pos_ >= text_.size()) return fail_peek("EOF while parsing a list");
  char c = text_[pos_];
  if (c == ']') return true;
  if (group.first) {
    group.first = false;
    more = true;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  ++pos_;
  skip_white_space();
  if (pos_ >= text_.size()) return fail_peek("EOF while parsing a value");
  // "[1,]" is rejected here, at the ']'.
  if (text_[pos_] == ']') return fail_peek("trailing comma");
  more = true;
  return true;
}

// Follows the same protocol as next_element. When more is true the key has been read, and the
// caller must call colon() and then read the value.
bool Reader::next_key(Group& group, std::string& key, bool& more) {
  more = false;
  if (has_error_) return false;
  skip_white_space();
  if (pos_ >= text_.size()) return fail_peek("EOF while parsing an object");
  char c = text_[pos_];
  if (c == '}') return true;
  if (group.first) {
    group.first = false;
  } else {
    if (c != ',') return fail_peek("expected `,` or `}`");
    ++pos_;
    skip_white_space();
    if (pos_ >= text_.size()) return fail_peek("EOF while parsing a value");
    if (text_[pos_] == '}') return fail_peek("trailing comma");
  }
  if (text_[pos_] != '"') return fail_peek("key must be a string");
  ++pos_;
  if (!parse_string_raw(key)) return false;
  more = true;
  return true;
}

bool Reader::colon() {
  if (has_error_) return false;
  skip_white_space();
  if (pos_ >= text_.size()) return fail_peek("EOF while parsing an object");
  if (text_[pos_] != ':') return fail_peek("expected `:`");
  ++pos_;
  return true;
}

// Normally called once next_element has stopped at ']'. A caller that closes early, with elements
// left, gets "trailing comma" for ",]" and "trailing characters" otherwise. Returns false if any
// error is recorded, including an earlier one.
bool Reader::close_array() {
  if (depth_ > 0) --depth_;
  skip_white_space();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
  } else if (pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      fail_peek("trailing comma");
    } else {
      fail_peek("trailing characters");
    }
  } else if (pos_ < text_.size()) {
    fail_peek("trailing characters");
  } else {
    fail_peek("EOF while parsing a list");
  }
  // An error deferred by fail_late is placed here, after the bracket has been consumed.
  place_error();
  return !has_error_;
}

bool Reader::close_object() {
  if (depth_ > 0) --depth_;
  skip_white_space();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
  } else if (pos_ < text_.size() && text_[pos_] == ',') {
    // Unlike close_array, a comma here is always reported as a trailing comma, without looking
    // past it.
    fail_peek("trailing comma");
  } else if (pos_ < text_.size()) {
    fail_peek("trailing characters");
  } else {
    fail_peek("EOF while parsing an object");
  }
  place_error();
  return !has_error_;
}

bool Reader::finish() {
  if (has_error_) return false;
  skip_white_space();
  // After the top value only whitespace may follow.
  if (pos_ < text_.size()) return fail_peek("trailing characters");
  return true;
}

// Builds the value with an explicit stack: the depth limit is the caller's
// choice, and the thread's stack must not be what stops a deep document.
bool Reader::read_any(Value& out) {
  // A frame's container is a slot inside its parent. The parent is only grown while it is on top
  // of the stack, so the pointer stays valid while the child is open.
  struct Frame {
    Value* container;
    Group group;
    std::string key;
  };
  std::vector<Frame> stack;
  // A non-null target means a value must be read into it next; null means the top frame decides
  // what comes next.
  Value* target = &out;
  for (;;) {
    if (target != nullptr) {
      char c;
      if (!peek_value(c)) return false;
      if (c == '[' || c == '{') {
        // enter checks the bracket again and applies the depth limit before the container is
        // created.
        if (!enter("any value", c)) return false;
        *target = c == '[' ? Value::array() : Value::object();
        stack.push_back({target, {}, {}});
      } else if (c == '"') {
        ++pos_;
        std::string s;
        if (!parse_string_raw(s)) return false;
        *target = std::move(s);
      } else if (c == 't' || c == 'f') {
        bool b = false;
        if (!read_bool(b)) return false;
        *target = b;
      } else if (c == 'n') {
        ++pos_;
        if (!parse_ident("ull")) return false;
        *target = nullptr;
      } else if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        if (n.kind == Number::U64) {
          *target = n.u;
        } else if (n.kind == Number::I64) {
          *target = n.i;
        } else {
          *target = n.f;
        }
      } else {
        return fail_peek("expected value");
      }
      target = nullptr;
    }
    // The loop ends once a top-level scalar is read or the outermost container is closed.
    if (stack.empty()) return true;
    Frame& f = stack.back();
    bool more = false;
    if (f.container->is_object()) {
      if (!next_key(f.group, f.key, more)) return false;
      if (more) {
        if (!colon()) return false;
        // A repeated key keeps its last value.
        Value& slot = (*f.container)[f.key];
        // operator[] finds or adds the key. Setting the slot to null clears an earlier value of a
        // repeated key before it is read again.
        slot = nullptr;
        target = &slot;
        continue;
      }
      if (!close_object()) return false;
    } else {
      if (!next_element(f.group, more)) return false;
      if (more) {
        // A null placeholder is added first and then filled in place on the next pass.
        f.container->push_back(nullptr);
        target = &f.container->back();
        continue;
      }
      if (!close_array()) return false;
    }
    stack.pop_back();
  }
}

// Builds the value and throws it away, so skipped text gets the same checks and depth limit as
// text that is read.
bool Reader::skip_any() {
  Value ignored;
  return read_any(ignored);
}

Result<Value> parse(std::string_view text, ReadOptions options) {
  Reader r(text, options);
  Value out;
  // finish rejects anything but whitespace after the value. The error carries its line and column.
  if (!r.read_any(out) || !r.finish()) return r.error();
  return out;
}

// Examples: {"a"} gives `a`; {"a","b"} gives `a` or `b`; {"a","b","c"} gives one of `a`, `b`, `c`.
// An empty list gives "one of ".
std::string one_of(const std::vector<std::string>& names) {
  auto tick = [](const std::string& s) { return "`" + s + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : text::decode_utf8(s)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(c), 16);
          out += "\\u{";
          out.append(buf, res.ptr);
          out += '}';
        } else {
          text::append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace core::json
