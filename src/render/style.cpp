#include "render/style.h"

#include <algorithm>

#include "core/text.h"

namespace render {

namespace {

constexpr std::array<std::string_view, PROP_COUNT> PROP_NAMES = {
    "color", "background-color", "background", "font-size", "visibility", "display", "opacity",
    "position", "left", "top", "text-indent", "overflow", "width", "height",
};

// Bounds the memo on hostile bodies with many distinct class lists.
constexpr size_t MAX_MEMO_ENTRIES = 4096;

std::string selector_key(const css::CompoundSelector& sel) {
  std::vector<std::string> classes = sel.classes;
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  std::string key = sel.tag ? *sel.tag : std::string("\x01");
  key += '\0';
  key += sel.id ? *sel.id : std::string("\x01");
  for (const auto& c : classes) {
    key += '\0';
    key += c;
  }
  return key;
}

}  // namespace

std::optional<Prop> prop_of(std::string_view name) {
  for (size_t i = 0; i < PROP_COUNT; ++i) {
    if (PROP_NAMES[i] == name) return static_cast<Prop>(i);
  }
  return std::nullopt;
}

void apply_declarations(const std::vector<css::Declaration>& decls, PropValues& values) {
  for (const auto& d : decls) {
    if (auto p = prop_of(d.name)) values[static_cast<size_t>(*p)] = d.value;
  }
}

StyleIndex::StyleIndex(const css::StyleSheet& sheet) {
  std::unordered_map<std::string, size_t> group_of;
  for (size_t r = 0; r < sheet.size(); ++r) {
    const auto& rule = sheet[r];
    PropValues values;
    apply_declarations(rule.declarations, values);
    if (std::none_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); })) continue;
    for (const auto& sel : rule.selectors) {
      auto [it, fresh] = group_of.try_emplace(selector_key(sel), groups_.size());
      if (fresh) {
        groups_.push_back(Group{&sel, {}});
        size_t g = it->second;
        if (sel.id) by_id_[*sel.id].push_back(g);
        else if (!sel.classes.empty()) by_class_[sel.classes.front()].push_back(g);
        else by_tag_[*sel.tag].push_back(g);
      }
      Group& group = groups_[it->second];
      for (size_t p = 0; p < PROP_COUNT; ++p) {
        if (values[p]) group.last[p] = Slot{r + 1, *values[p]};
      }
    }
  }
}

PropValues StyleIndex::match(std::string_view tag, std::optional<std::string_view> id,
                             const std::vector<std::string_view>& classes) {
  std::optional<std::string> lid;
  if (id) lid = core::text::ascii_lower(*id);
  std::vector<std::string> lclasses;
  lclasses.reserve(classes.size());
  for (auto c : classes) lclasses.push_back(core::text::ascii_lower(c));
  std::sort(lclasses.begin(), lclasses.end());
  lclasses.erase(std::unique(lclasses.begin(), lclasses.end()), lclasses.end());

  std::string key(tag);
  key += '\0';
  key += lid ? *lid : std::string("\x01");
  for (const auto& c : lclasses) {
    key += '\0';
    key += c;
  }
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;

  std::array<Slot, PROP_COUNT> best{};
  auto consider = [&](const std::vector<size_t>& bucket) {
    for (size_t g : bucket) {
      const Group& group = groups_[g];
      const auto& sel = *group.selector;
      if (sel.tag && *sel.tag != tag) continue;
      if (sel.id && (!lid || *sel.id != *lid)) continue;
      bool all = std::all_of(sel.classes.begin(), sel.classes.end(), [&](const std::string& c) {
        return std::binary_search(lclasses.begin(), lclasses.end(), c);
      });
      if (!all) continue;
      for (size_t p = 0; p < PROP_COUNT; ++p) {
        if (group.last[p].rule > best[p].rule) best[p] = group.last[p];
      }
    }
  };
  if (lid) {
    if (auto it = by_id_.find(*lid); it != by_id_.end()) consider(it->second);
  }
  for (const auto& c : lclasses) {
    if (auto it = by_class_.find(c); it != by_class_.end()) consider(it->second);
  }
  if (auto it = by_tag_.find(std::string(tag)); it != by_tag_.end()) consider(it->second);

  PropValues out;
  for (size_t p = 0; p < PROP_COUNT; ++p) {
    if (best[p].rule) out[p] = best[p].value;
  }
  if (memo_.size() < MAX_MEMO_ENTRIES) memo_.emplace(std::move(key), out);
  return out;
}

}  // namespace render
