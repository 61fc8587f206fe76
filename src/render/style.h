#pragma once
// Matching elements against a style sheet without scanning every rule for
// every element. Only the properties the hidden-text rules read are kept, and
// for each only the last value, which is all a last-wins lookup needs.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "render/css.h"

namespace render {

enum class Prop : uint8_t {
  Color, BackgroundColor, Background, FontSize, Visibility, Display, Opacity,
  Position, Left, Top, TextIndent, Overflow, Width, Height,
};
inline constexpr size_t PROP_COUNT = 14;

// The last value of each property in a declaration list, if any.
using PropValues = std::array<std::optional<std::string_view>, PROP_COUNT>;

inline std::optional<std::string_view> get(const PropValues& v, Prop p) { return v[static_cast<size_t>(p)]; }

std::optional<Prop> prop_of(std::string_view lowercase_name);

// Lays declarations over `values` in order (later ones win). The values point
// into `decls`.
void apply_declarations(const std::vector<css::Declaration>& decls, PropValues& values);

// Gives, for an element, the same last values as find_declaration on
// css::matched_declarations. Selectors are grouped by what they require and
// indexed by id, else first class, else tag, so an element is tested only
// against groups that can match it. Results are memoised per (tag, id,
// classes). The sheet must outlive the index.
class StyleIndex {
 public:
  explicit StyleIndex(const css::StyleSheet& sheet);

  bool empty() const { return groups_.empty(); }

  // `tag` lowercase; `id` and `classes` as written (compared ASCII
  // case-insensitively).
  PropValues match(std::string_view tag, std::optional<std::string_view> id,
                   const std::vector<std::string_view>& classes);

 private:
  struct Slot {
    size_t rule = 0;  // 1 + index of the rule; 0 when no rule sets it
    std::string_view value;
  };
  struct Group {
    const css::CompoundSelector* selector;
    std::array<Slot, PROP_COUNT> last;
  };

  std::vector<Group> groups_;
  std::unordered_map<std::string, std::vector<size_t>> by_id_, by_class_, by_tag_;
  std::unordered_map<std::string, PropValues> memo_;
};

}  // namespace render
