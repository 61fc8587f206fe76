// The JSON reader on arbitrary bytes: no crash, and whatever parses writes out
// in a form that parses back to the same text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace fuzz {

// This enum and its mapping give the reader an enum field, spelled "a" or "b".
enum class Kind { A, B };

inline const core::json::Enum<Kind>& json_enum(core::json::Tag<Kind>) {
  static const core::json::Enum<Kind> e("Kind", {{"a", Kind::A}, {"b", Kind::B}});
  return e;
}

struct Inner {
  double x = 0;
  float y = 0;
};

// The fields are one required and one optional float type, nested both as an optional record and
// as a list element in Outer.
inline const core::json::Record<Inner>& json_record(core::json::Tag<Inner>) {
  static const auto r = core::json::Record<Inner>("Inner").required("x", &Inner::x).optional("y", &Inner::y);
  return r;
}

struct Outer {
  std::string s;
  uint64_t u = 0;
  int32_t i = 0;
  bool b = false;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, uint16_t> map;
  Kind kind = Kind::A;
  core::json::Value any;
};

// Only "s" is required, so most inputs that parse as objects fail on a missing or mistyped field.
// The other fields cover unsigned, signed, bool, optional, list, map, enum and untyped members.
inline const core::json::Record<Outer>& json_record(core::json::Tag<Outer>) {
  static const auto r = core::json::Record<Outer>("Outer")
                            .required("s", &Outer::s)
                            .optional("u", &Outer::u)
                            .optional("i", &Outer::i)
                            .optional("b", &Outer::b)
                            .optional("inner", &Outer::inner)
                            .optional("list", &Outer::list)
                            .optional("map", &Outer::map)
                            .optional("kind", &Outer::kind)
                            .optional("any", &Outer::any);
  return r;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)core::json::read<fuzz::Outer>(in);
  auto v = core::json::parse(in);
  if (!v) return 0;
  (void)core::json::read_value<fuzz::Outer>(*v);
  std::string compact = core::json::write(*v);
  // The depth limit is lifted so the check tests only the writer's output, not a parse setting.
  // Writing the reparsed value must give back exactly the same compact text.
  auto again = core::json::parse(compact, {.max_depth = SIZE_MAX});
  if (!again || core::json::write(*again) != compact) std::abort();
  // The pretty form must parse back to a value whose compact writing is the same, so indentation
  // adds nothing and loses nothing.
  auto pretty = core::json::parse(core::json::write(*v, core::json::Pretty::Yes), {.max_depth = SIZE_MAX});
  if (!pretty || core::json::write(*pretty) != compact) std::abort();
  return 0;
}
