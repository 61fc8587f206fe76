#pragma once
// JSON: a writer with fixed number and key forms, and a strict reader for records.
//
// Values are nlohmann::json, whose objects are std::map: keys come out in byte order.
//
// Writing:
//   core::json::Value v = {{"b", 1}, {"a", core::json::from_f32(0.1f)}};
//   core::json::write(v);               // {"a":0.10000000149011612,"b":1}
//   core::json::write(v, Pretty::Yes);  // two-space indentation, no final line feed
// Numbers: integers as integers; doubles in the shortest form that reads back
// the same, with ".0" on whole values (1.0), exponents without "+" or padding
// (1e20, 1.5e-7); NaN and infinities as null.
//
// Reading, strictly: one value with only JSON white space (space, tab, CR, LF)
// around it; nesting limited (the outermost array or object is level 1);
// strings must be UTF-8. Errors read "<message> at line L column C", in the
// wording of the widely used serde_json reader ("duplicate field `x`",
// "missing field `x`", "invalid type: null, expected a string",
// "invalid length 1, expected struct Thresholds with 2 elements",
// "trailing characters", "recursion limit exceeded", ...).
//
// A record is described once, beside its struct, by a function that
// argument-dependent lookup finds:
//
//   struct Thresholds { double suspicious = 0; double dangerous = 0; };
//   inline const core::json::Record<Thresholds>& json_record(core::json::Tag<Thresholds>) {
//     static const auto record = core::json::Record<Thresholds>("Thresholds")
//                                    .required("suspicious", &Thresholds::suspicious)
//                                    .required("dangerous", &Thresholds::dangerous);
//     return record;
//   }
//   core::Result<Thresholds> t = core::json::read<Thresholds>(R"({"suspicious":0.3,"dangerous":0.7})");
//
// Record rules: members in any order; a member given twice is an error; a
// missing required member is an error naming it (the first missing one in
// declaration order); an absent optional member keeps the value the struct was
// initialised with; unknown members are skipped with their values unless the
// record refuses them (refuse_unknown()); the record may instead be a JSON
// array of its values in declaration order, where trailing optional values may
// be left out and extra values are an error.
//
// Member types: std::string, bool, integers (range-checked; unsigned ones refuse
// negatives and numbers with a fraction or exponent), double, float (read as
// double, then narrowed), Value (any JSON value, null when absent),
// std::optional<T> (null or absent gives nullopt), std::vector<T>,
// std::map<std::string, T> (a repeated key keeps its last value), nested records,
// and enums described by json_enum (below).
//
//   enum class Mode { Individual, Company };
//   inline const core::json::Enum<Mode>& json_enum(core::json::Tag<Mode>) {
//     static const core::json::Enum<Mode> e("Mode", {{"individual", Mode::Individual},
//                                                    {"company", Mode::Company}});
//     return e;
//   }
// An enum reads from its variant's text, compared exactly, or from a one-member
// object {"<text>": null}.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace core::json {

using Value = nlohmann::json;
// For the few texts that must keep members in the order they were added.
using OrderedValue = nlohmann::ordered_json;

enum class Pretty { No, Yes };

// Compact: no white space at all. Pretty: one member or element per line,
// two spaces per level, ": " after keys, "[]" and "{}" when empty.
// Strings: UTF-8 as is, with '"', '\' and control characters escaped; invalid
// UTF-8 is replaced by U+FFFD.
std::string write(const Value& value, Pretty pretty = Pretty::No);
std::string write(const OrderedValue& value, Pretty pretty = Pretty::No);

// The number text write() uses for a double; "null" when not finite.
std::string format_number(double v);
// Shortest round-trip digits written without exponent and without ".0" on whole
// values ("2", "1.5", "-0.25", "0.0000001"); "NaN", "inf", "-inf". For messages.
std::string format_decimal(double v);
// A text as a double-quoted literal with \" \\ \n \r \t \0 and \u{..} for other
// control characters; for messages that quote what they read.
std::string quote_debug(std::string_view text);

// A 64-bit number, or null when not finite.
Value from_f64(double v);
// A 32-bit float widened exactly to 64 bits (0.1f gives 0.10000000149011612),
// or null when not finite.
Value from_f32(float v);

// The serde_json recursion limit: 127 levels pass, the 128th fails.
inline constexpr size_t DEFAULT_MAX_DEPTH = 127;

struct ReadOptions {
  // Deepest nesting of arrays and objects that passes; the outermost counts as 1.
  // Skipped members and any-value members count as well.
  size_t max_depth = DEFAULT_MAX_DEPTH;
};

class Reader;

template <class T>
struct Tag {};

// ---------------------------------------------------------------------------
// The pull reader that records and custom member readers use. Every call skips
// leading white space; a call that fails returns false and leaves the first
// error in the reader (later errors never replace it).
class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions options = {});

  // Reads one value into `out` by its type's rules (see the top of this file).
  template <class T>
  bool read(T& out);

  bool read_string(std::string& out);
  bool read_bool(bool& out);
  // `expected` names the target type in messages ("u32").
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expected);
  bool read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected);
  bool read_double(double& out, std::string_view expected);
  bool read_any(Value& out);
  bool skip_any();
  // Consumes a null and sets `was_null`; anything else is left unread.
  bool read_null_if_present(bool& was_null);

  // Next byte after white space, unconsumed; false (with an EOF error) at the end.
  bool peek_value(char& c);

  // Arrays and objects. open_* expects the opening bracket after white space
  // (else a type error naming `expected`) and counts a level of nesting.
  struct Group {
    bool first = true;
  };
  bool open_array(std::string_view expected);
  bool open_object(std::string_view expected);
  // Sets `more` false at "]"; checks the separating comma.
  bool next_element(Group& group, bool& more);
  // Sets `more` false at "}"; else reads the key (not the colon).
  bool next_key(Group& group, std::string& key, bool& more);
  bool colon();
  // Consume the closing bracket (extra elements are "trailing characters") and
  // leave the level. Call them after a failure too: they mirror where the reader
  // stands when it places an error that had no position yet.
  bool close_array();
  bool close_object();

  // After the top-level value: only white space may follow.
  bool finish();

  // Errors. fail_here: at the last consumed byte. fail_late: the position is
  // given when the enclosing array or object closes (missing or duplicate member).
  bool fail_here(std::string message);
  bool fail_late(std::string message);
  // "invalid type: <what is next>, expected <expected>"; consumes a scalar.
  bool fail_invalid_type(std::string_view expected);
  // At the next, unconsumed byte.
  bool fail_peek(std::string message);
  // Gives an error without a position the current one.
  void place_error();

  bool failed() const { return has_error_; }
  // The error as "<message> at line L column C", or the bare message.
  Error error(bool with_position = true) const;

 private:
  bool enter(std::string_view expected, char open);
  void skip_white_space();
  bool parse_string_raw(std::string& out);
  bool parse_ident(std::string_view rest);
  struct Number;
  bool parse_number(Number& n);
  void set_error(std::string message, size_t index, bool positioned);

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t max_depth_;
  bool has_error_ = false;
  bool error_positioned_ = false;
  size_t error_index_ = 0;
  std::string error_message_;
};

// ---------------------------------------------------------------------------
// Messages shared by records and enums ("expected `a` or `b`").
std::string one_of(const std::vector<std::string>& names);

template <class T>
class Record {
 public:
  using ReadFn = std::function<bool(Reader&, T&)>;

  explicit Record(std::string name) : name_(std::move(name)) {}

  template <class M>
  Record& required(std::string_view key, M T::*member) {
    return custom(key, true, member_reader(member));
  }
  // Absent: the member keeps the value the struct was initialised with.
  template <class M>
  Record& optional(std::string_view key, M T::*member) {
    return custom(key, false, member_reader(member));
  }
  // A member read by hand: `read` reads exactly one value from the reader and
  // reports a fault through one of its fail_* calls before returning false.
  Record& custom(std::string_view key, bool is_required, ReadFn read) {
    fields_.push_back({std::string(key), is_required, std::move(read)});
    return *this;
  }
  // Unknown members become "unknown field `x`, expected `a` or `b`".
  Record& refuse_unknown() {
    refuse_unknown_ = true;
    return *this;
  }

  const std::string& name() const { return name_; }

  bool read(Reader& r, T& out) const {
    char c;
    if (!r.peek_value(c)) return false;
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.fail_invalid_type("struct " + name_);
  }

 private:
  struct Field {
    std::string key;
    bool required;
    ReadFn read;
  };

  template <class M>
  static ReadFn member_reader(M T::*member) {
    return [member](Reader& r, T& out) { return r.read(out.*member); };
  }

  bool read_object(Reader& r, T& out) const {
    if (!r.open_object("struct " + name_)) return false;
    bool ok = [&] {
      std::vector<bool> seen(fields_.size(), false);
      Reader::Group g;
      std::string key;
      for (;;) {
        bool more = false;
        if (!r.next_key(g, key, more)) return false;
        if (!more) break;
        size_t i = 0;
        while (i < fields_.size() && fields_[i].key != key) ++i;
        if (i == fields_.size()) {
          if (refuse_unknown_) return r.fail_here(unknown_field(key));
          if (!r.colon() || !r.skip_any()) return false;
          continue;
        }
        if (seen[i]) return r.fail_late("duplicate field `" + key + "`");
        seen[i] = true;
        if (!r.colon() || !fields_[i].read(r, out)) return false;
      }
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].required && !seen[i]) return r.fail_late("missing field `" + fields_[i].key + "`");
      }
      return true;
    }();
    bool closed = r.close_object();
    return ok && closed;
  }

  bool read_array(Reader& r, T& out) const {
    if (!r.open_array("struct " + name_)) return false;
    bool ok = [&] {
      Reader::Group g;
      for (size_t i = 0; i < fields_.size(); ++i) {
        bool more = false;
        if (!r.next_element(g, more)) return false;
        if (more) {
          if (!fields_[i].read(r, out)) return false;
        } else if (fields_[i].required) {
          return r.fail_late("invalid length " + std::to_string(i) + ", expected struct " + name_ + " with " +
                             std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements"));
        }
      }
      return true;
    }();
    bool closed = r.close_array();
    return ok && closed;
  }

  std::string unknown_field(const std::string& key) const {
    std::vector<std::string> names;
    for (const auto& f : fields_) names.push_back(f.key);
    if (names.empty()) return "unknown field `" + key + "`, there are no fields";
    return "unknown field `" + key + "`, expected " + one_of(names);
  }

  std::string name_;
  std::vector<Field> fields_;
  bool refuse_unknown_ = false;
};

template <class E>
class Enum {
 public:
  Enum(std::string name, std::vector<std::pair<std::string, E>> variants)
      : name_(std::move(name)), variants_(std::move(variants)) {}

  const std::string& name() const { return name_; }
  // The variant's text; empty for a value that has none.
  std::string_view text(E value) const {
    for (const auto& [t, v] : variants_)
      if (v == value) return t;
    return {};
  }

  bool read(Reader& r, E& out) const {
    char c;
    if (!r.peek_value(c)) return false;
    std::string text;
    if (c == '"') {
      return r.read_string(text) && match(r, text, out);
    }
    if (c != '{') return r.fail_invalid_type("enum " + name_);
    if (!r.open_object("enum " + name_)) return false;
    bool ok = [&] {
      char k;
      if (!r.peek_value(k)) return false;
      if (k != '"') return r.fail_invalid_type("variant identifier");
      if (!r.read_string(text) || !match(r, text, out) || !r.colon()) return false;
      bool was_null = false;
      if (!r.read_null_if_present(was_null)) return false;
      if (!was_null) return r.fail_invalid_type("unit variant");
      // Only the one member may stand in the object.
      char end;
      return r.peek_value(end) && (end == '}' || r.fail_peek("expected `}`"));
    }();
    bool closed = r.close_object();
    return ok && closed;
  }

 private:
  bool match(Reader& r, const std::string& text, E& out) const {
    for (const auto& [t, v] : variants_) {
      if (t == text) {
        out = v;
        return true;
      }
    }
    std::vector<std::string> names;
    for (const auto& [t, v] : variants_) names.push_back(t);
    if (names.empty()) return r.fail_here("unknown variant `" + text + "`, there are no variants");
    return r.fail_here("unknown variant `" + text + "`, expected " + one_of(names));
  }

  std::string name_;
  std::vector<std::pair<std::string, E>> variants_;
};

// ---------------------------------------------------------------------------
namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr const char* int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
bool Reader::read(T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    uint64_t v = 0;
    if (!read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>())) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    int64_t v = 0;
    if (!read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>()))
      return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(out, "f64");
  } else if constexpr (std::is_same_v<T, float>) {
    double v = 0;
    if (!read_double(v, "f32")) return false;
    out = static_cast<float>(v);  // beyond the float range: an infinity
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    return read_any(out);
  } else if constexpr (detail::is_optional<T>::value) {
    bool was_null = false;
    if (!read_null_if_present(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!read(v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (detail::is_vector<T>::value) {
    if (!open_array("a sequence")) return false;
    T items;
    bool ok = [&] {
      Group g;
      for (;;) {
        bool more = false;
        if (!next_element(g, more)) return false;
        if (!more) return true;
        typename T::value_type v{};
        if (!read(v)) return false;
        items.push_back(std::move(v));
      }
    }();
    bool closed = close_array();
    if (ok && closed) out = std::move(items);
    return ok && closed;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!open_object("a map")) return false;
    T items;
    bool ok = [&] {
      Group g;
      std::string key;
      for (;;) {
        bool more = false;
        if (!next_key(g, key, more)) return false;
        if (!more) return true;
        typename T::mapped_type v{};
        if (!colon() || !read(v)) return false;
        items.insert_or_assign(key, std::move(v));
      }
    }();
    bool closed = close_object();
    if (ok && closed) out = std::move(items);
    return ok && closed;
  } else if constexpr (std::is_enum_v<T>) {
    return json_enum(Tag<T>{}).read(*this, out);
  } else {
    return json_record(Tag<T>{}).read(*this, out);
  }
}

// Reads `text` as one T (record, list, number...), with nothing but white space after it.
template <class T>
Result<T> read(std::string_view text, ReadOptions options = {}) {
  Reader r(text, options);
  T out{};
  if (!r.read(out) || !r.finish()) return r.error();
  return out;
}

// Parses any JSON value. A repeated key keeps its last value.
Result<Value> parse(std::string_view text, ReadOptions options = {});

// Reads an already parsed value as a T by the same rules; errors have no position.
template <class T>
Result<T> read_value(const Value& value) {
  std::string text = write(value);
  Reader r(text, ReadOptions{std::numeric_limits<size_t>::max()});
  T out{};
  if (!r.read(out) || !r.finish()) return r.error(false);
  return out;
}

}  // namespace core::json
