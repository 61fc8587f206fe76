// JSON text output and number forms.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace core::json {
namespace {

// Shortest round-trip decimal digits of a finite, non-zero |v| and the power of
// ten of the first digit: v = 0.d1d2d3... * 10^(point).
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;  // position of the decimal point relative to the first digit
};

// Precondition: v is finite and not zero. Scientific to_chars without a precision gives the
// shortest round-trip digits. Example: 1234.5 gives "1.2345e+03", so digits are "12345" and point
// is 4.
Digits shortest_digits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"
  Digits d;
  size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  size_t e = s.find('e', i);
  for (size_t j = i; j < e; ++j)
    if (s[j] != '.') d.digits += s[j];
  int exp10 = 0;
  // The '+' sign is skipped because from_chars does not accept one.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // The scientific exponent is for the form d.ddd, and point is for the form 0.dddd, so it is one
  // higher.
  d.point = exp10 + 1;
  return d;
}

void write_exponent(std::string& out, int e) {
  out += 'e';
  out += std::to_string(e);
}

// Invalid UTF-8 is replaced by sanitize_utf8 before escaping. Only the quote, the backslash and
// control bytes are escaped; other bytes, including non-ASCII ones, are copied as they are.
void write_string(std::string& out, std::string_view s) {
  std::string fixed;
  if (!text::is_valid_utf8(s)) {
    fixed = text::sanitize_utf8(s);
    s = fixed;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Binary data is written as an array of byte numbers. Any type not listed, such as null, is
// written as null.
template <class J>
void write_scalar(std::string& out, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::string: write_string(out, v.template get_ref<const typename J::string_t&>()); break;
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    case value_t::number_float: out += format_number(v.template get<double>()); break;
    case value_t::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    default: out += "null"; break;
  }
}

// An explicit stack, so a deep value cannot exhaust the thread's stack.
template <class J>
std::string write_impl(const J& root, bool pretty) {
  // it is the next child to write, and first says whether a comma is needed before it.
  struct Frame {
    const J* container;
    typename J::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto newline = [&](size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  const J* next = &root;
  for (;;) {
    if (next != nullptr) {
      const J& v = *next;
      next = nullptr;
      if (v.is_object() || v.is_array()) {
        // Empty containers are written as {} or [] with no newline, even in pretty mode.
        if (v.empty()) {
          out += v.is_object() ? "{}" : "[]";
        } else {
          out += v.is_object() ? '{' : '[';
          stack.push_back({&v, v.cbegin(), true});
        }
      } else {
        write_scalar(out, v);
      }
    }
    if (stack.empty()) break;
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      // The closing bracket goes on its own line at the parent's indentation. Example: pretty
      // {"a":1} gives "{\n  \"a\": 1\n}".
      if (pretty) newline(stack.size() - 1);
      out += f.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (pretty) newline(stack.size());
    if (f.container->is_object()) {
      write_string(out, f.it.key());
      out += pretty ? ": " : ":";
    }
    // The iterator is advanced before the child is written, so that when control comes back to
    // this frame it is at the next member.
    next = &*f.it;
    ++f.it;
  }
  return out;
}

}  // namespace

std::string write(const Value& value, Pretty pretty) { return write_impl(value, pretty == Pretty::Yes); }
std::string write(const OrderedValue& value, Pretty pretty) { return write_impl(value, pretty == Pretty::Yes); }

// The forms of the Ryu "pretty" printer: plain decimals for magnitudes from 1e-5
// up to 1e16 (whole ones with ".0"), exponent form outside.
std::string format_number(double v) {
  // Non-finite values become null. Examples: 123.0 gives "123.0", 1.5 gives "1.5", 0.001 gives
  // "0.001", 1e-5 gives "0.00001", 1e-6 gives "1e-6", 1.25e-7 gives "1.25e-7", and 1e16 gives
  // "1e16".
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Digits d = shortest_digits(v);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - length;
  std::string out = d.negative ? "-" : "";
  // Whole numbers with at most 16 digits before the point are padded with zeros and get ".0".
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else if (length == 1) {
    out += d.digits;
    write_exponent(out, kk - 1);
  } else {
    out += d.digits[0];
    out += '.';
    out += d.digits.substr(1);
    write_exponent(out, kk - 1);
  }
  return out;
}

// Writes plain decimals and never uses an exponent. Example: 1e20 gives "100000000000000000000",
// and 1.5e-7 gives "0.00000015".
std::string format_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = shortest_digits(v);
  const int length = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - length), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

// JSON has no NaN or infinity, so such values are stored as null.
Value from_f64(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }
Value from_f32(float v) { return from_f64(static_cast<double>(v)); }

}  // namespace core::json
