#pragma once
// Matching elements against a style sheet without scanning every rule for
// every element. Only the properties the hidden-text rules read are kept, and
// for each only the last value, which is all a last-wins lookup needs.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "render/css.h"

namespace render {

enum class Prop : uint8_t {
  Color, BackgroundColor, Background, FontSize, Visibility, Display, Opacity,
  Position, Left, Top, TextIndent, Overflow, Width, Height,
};
inline constexpr size_t PROP_COUNT = 14;

// The last value of each property in a declaration list, if any. Built for
// every element, so it stays small and is not zero-filled: a slot is read only
// when its bit is set.
class PropValues {
 public:
  std::optional<std::string_view> operator[](size_t i) const {
    if (!((set_ >> i) & 1u)) return std::nullopt;
    return std::string_view(values_[i].data, values_[i].size);
  }
  void set(size_t i, std::string_view v) {
    values_[i] = {v.data(), v.size()};
    set_ |= 1u << i;
  }
  bool empty() const { return set_ == 0; }

 private:
  struct View {
    const char* data;
    size_t size;
  };
  View values_[PROP_COUNT];
  uint32_t set_ = 0;
};

inline std::optional<std::string_view> get(const PropValues& v, Prop p) { return v[static_cast<size_t>(p)]; }

std::optional<Prop> prop_of(std::string_view lowercase_name);

// Lays declarations over `values` in order (later ones win). The values point
// into `decls`.
void apply_declarations(const std::vector<css::Declaration>& decls, PropValues& values);

// Gives, for an element, the same values as the last declaration of each
// name in css::matched_declarations. Tags, ids and classes are interned; selectors
// that require the same are grouped; each group sits in one bucket, by its id,
// else its least used class, else its tag, so an element is tested only
// against groups that name its id, one of its classes or its tag. The sheet
// must outlive the index.
//
// Matching is exact up to MAX_SELECTOR_TESTS group tests per index; past that
// (only hostile bodies get there: a mail has a few hundred rules and a few
// thousand elements) elements no longer take rules from the sheet, so a body
// cannot make matching take time quadratic in its size.
inline constexpr size_t MAX_SELECTOR_TESTS = 20'000'000;

class StyleIndex {
 public:
  explicit StyleIndex(const css::StyleSheet& sheet, size_t max_tests = MAX_SELECTOR_TESTS);

  bool empty() const { return groups_.empty(); }

  // `tag` lowercase; `id` and `class_attr` (split at ASCII white space) as
  // written, compared ASCII case-insensitively. Sets the properties that
  // matching rules set, leaving the others in `out` as they are.
  void match(std::string_view tag, std::optional<std::string_view> id, std::string_view class_attr,
             PropValues& out) {
    match(tag_key(tag), id, class_attr, out);
  }

  // The same with the tag looked up once by tag_key (callers cache it per tag).
  int32_t tag_key(std::string_view lowercase_tag);
  void match(int32_t tag_key, std::optional<std::string_view> id, std::string_view class_attr, PropValues& out);

 private:
  static constexpr int32_t NONE = -1;     // selector: not required; element: attribute absent
  static constexpr int32_t UNKNOWN = -2;  // element: a value no selector names

  struct Slot {
    size_t rule = 0;  // 1 + index of the rule; 0 when no rule sets it
    std::string_view value;
  };
  // The last value a group's rules give one property.
  struct GroupSlot {
    uint32_t rule = 0;  // 1 + index of the rule
    uint8_t prop = 0;
    std::string_view value;
  };
  // A group keeps its classes and values in shared pools: a sheet of many
  // one-property rules (hostile bodies have hundreds of thousands) then costs a
  // few dozen bytes a rule, not a slot for every property.
  struct Group {
    int32_t tag = NONE;
    int32_t id = NONE;
    uint32_t class_begin = 0, class_count = 0;  // in class_pool_
    uint32_t slot_begin = 0, slot_count = 0;    // in slot_pool_
  };

  int32_t lookup(const std::unordered_map<std::string, uint32_t>& names, std::string_view lowercase);
  int32_t lookup_lower(const std::unordered_map<std::string, uint32_t>& names, std::string_view text);

  std::vector<Group> groups_;
  std::vector<uint32_t> class_pool_;
  std::vector<GroupSlot> slot_pool_;
  std::unordered_map<std::string, uint32_t> tag_names_, id_names_, class_names_;
  // Group numbers by key, laid out flat: key k's groups are
  // items[start[k]] up to items[start[k + 1]].
  struct Buckets {
    std::vector<uint32_t> start;
    std::vector<uint32_t> items;
    std::span<const uint32_t> operator[](size_t k) const {
      return {items.data() + start[k], items.data() + start[k + 1]};
    }
  };
  Buckets by_tag_, by_id_, by_class_;
  // Classes of the element being matched: class_mark_[c] == stamp_.
  std::vector<uint32_t> class_mark_;
  uint32_t stamp_ = 0;
  std::vector<uint32_t> element_classes_;
  std::string scratch_;
  // Results by what matching reads of an element: tag, id and the classes
  // that some selector names. Bounded, for bodies with many distinct elements.
  std::unordered_map<std::string, PropValues> memo_;
  size_t tests_left_;
};

}  // namespace render
