/*
 * Builds an index from a style sheet and matches elements against it, keeping for each element the
 * value of each tracked property from the latest matching rule. The constructor interns tag, id
 * and class names to dense numbers, merges selectors that require the same tag, id and class set
 * into one group, and keeps per group and property only the last rule's value. Each group is then
 * placed in one bucket, by id, least used class or tag. match() tests an element only against the
 * buckets of its id, classes and tag, spending a shared test budget and caching results for
 * elements with many candidates.
 */
#include "render/style.h"

#include <algorithm>

#include "core/text.h"

namespace render {

namespace {

// Index i here is Prop value i, so this order must follow the Prop enum; prop_of turns a matching
// name into its Prop by that index.
constexpr std::array<std::string_view, PROP_COUNT> PROP_NAMES = {
    "color", "background-color", "background", "font-size", "visibility", "display", "opacity",
    "position", "left", "top", "text-indent", "overflow", "width", "height",
};

// names.size() is read before the insertion, so a new name gets the next dense number and a known
// one keeps its own: "a", "b", "a" give 0, 1, 0.
uint32_t intern(std::unordered_map<std::string, uint32_t>& names, const std::string& s) {
  return names.try_emplace(s, static_cast<uint32_t>(names.size())).first->second;
}

constexpr size_t MAX_MEMO_ENTRIES = 4096;
constexpr size_t MEMO_MIN_CANDIDATES = 64;

// The characters at which match() splits a class attribute.
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// Exact comparison, so a name written in upper case finds no property.
std::optional<Prop> prop_of(std::string_view name) {
  for (size_t i = 0; i < PROP_COUNT; ++i) {
    if (PROP_NAMES[i] == name) return static_cast<Prop>(i);
  }
  return std::nullopt;
}

// Each set() overwrites the earlier slot, so the last declaration of a property wins.
void apply_declarations(const std::vector<css::Declaration>& decls, PropValues& values) {
  for (const auto& d : decls) {
    if (auto p = prop_of(d.name)) values.set(static_cast<size_t>(*p), d.value);
  }
}

StyleIndex::StyleIndex(const css::StyleSheet& sheet, size_t max_tests) : tests_left_(max_tests) {
  std::unordered_map<std::string, size_t> group_of;  // by what the selector requires
  struct Setting {
    uint32_t group;
    GroupSlot slot;
  };
  std::vector<Setting> settings;  // in rule order
  std::vector<uint32_t> classes;
  size_t selector_count = 0;
  for (const auto& rule : sheet) selector_count += rule.selectors.size();
  group_of.reserve(selector_count);
  class_names_.reserve(selector_count);
  settings.reserve(selector_count);
  // Rules are stored as r + 1, so rule number 0 never occurs and higher numbers are later rules.
  for (size_t r = 0; r < sheet.size(); ++r) {
    const auto& rule = sheet[r];
    PropValues values;
    apply_declarations(rule.declarations, values);
    // Rules that set nothing the hidden-text rules read cannot change a lookup.
    if (values.empty()) continue;
    for (const auto& sel : rule.selectors) {
      Group g;
      if (sel.tag) g.tag = static_cast<int32_t>(intern(tag_names_, *sel.tag));
      if (sel.id) g.id = static_cast<int32_t>(intern(id_names_, *sel.id));
      classes.clear();
      for (const auto& c : sel.classes) classes.push_back(intern(class_names_, c));
      // Sorting and removing repeats make ".a.b" and ".b.a.a" the same key, so they share one
      // group.
      std::sort(classes.begin(), classes.end());
      classes.erase(std::unique(classes.begin(), classes.end()), classes.end());

      // A key of 8 bytes, and 4 a class: most fit a short string's own buffer.
      std::string key;
      auto put = [&](uint32_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
      // A tag or id that is not required is NONE (-1), stored as 0xFFFFFFFF, which no interned
      // number reaches.
      put(static_cast<uint32_t>(g.tag));
      put(static_cast<uint32_t>(g.id));
      for (uint32_t c : classes) put(c);
      // A selector whose key already exists reuses that group and its classes; only a fresh key
      // adds a group.
      auto [it, fresh] = group_of.try_emplace(std::move(key), groups_.size());
      if (fresh) {
        g.class_begin = static_cast<uint32_t>(class_pool_.size());
        g.class_count = static_cast<uint32_t>(classes.size());
        class_pool_.insert(class_pool_.end(), classes.begin(), classes.end());
        groups_.push_back(g);
      }
      for (size_t p = 0; p < PROP_COUNT; ++p) {
        if (values[p])
          settings.push_back({static_cast<uint32_t>(it->second),
                              GroupSlot{static_cast<uint32_t>(r + 1), static_cast<uint8_t>(p), *values[p]}});
      }
    }
  }
  group_of = {};
  // Per group and property only the last rule's value counts.
  std::stable_sort(settings.begin(), settings.end(), [](const Setting& a, const Setting& b) {
    return a.group != b.group ? a.group < b.group : a.slot.prop < b.slot.prop;
  });
  slot_pool_.reserve(settings.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    const bool last_of_run = i + 1 == settings.size() || settings[i + 1].group != settings[i].group ||
                             settings[i + 1].slot.prop != settings[i].slot.prop;
    if (!last_of_run) continue;
    Group& g = groups_[settings[i].group];
    // After the sort a group's kept slots are adjacent, so its range starts at its first kept
    // slot.
    if (g.slot_count == 0) g.slot_begin = static_cast<uint32_t>(slot_pool_.size());
    ++g.slot_count;
    slot_pool_.push_back(settings[i].slot);
  }
  slot_pool_.shrink_to_fit();

  // How many groups require each class, for choosing the smallest bucket below.
  std::vector<size_t> class_use(class_names_.size());
  for (uint32_t c : class_pool_) ++class_use[c];
  // Each group goes to one bucket: its id, else its least used class, else its tag.
  enum : uint8_t { BY_ID, BY_CLASS, BY_TAG };
  std::vector<std::pair<uint8_t, uint32_t>> home(groups_.size());
  for (uint32_t i = 0; i < groups_.size(); ++i) {
    const Group& g = groups_[i];
    if (g.id != NONE) {
      home[i] = {BY_ID, static_cast<uint32_t>(g.id)};
    } else if (g.class_count != 0) {
      const uint32_t* first = class_pool_.data() + g.class_begin;
      // An element must have every class a group requires, so finding it through any one class is
      // enough; the least used one keeps buckets short.
      home[i] = {BY_CLASS, *std::min_element(first, first + g.class_count, [&](uint32_t a, uint32_t b) {
                   return class_use[a] < class_use[b];
                 })};
    } else {
      home[i] = {BY_TAG, static_cast<uint32_t>(g.tag)};
    }
  }
  Buckets* buckets[3] = {&by_id_, &by_class_, &by_tag_};
  const size_t key_counts[3] = {id_names_.size(), class_names_.size(), tag_names_.size()};
  // Counting sort: counts go in at k + 1 and prefix sums turn them into starts; counts 2, 0, 1
  // give start 0, 2, 2, 3.
  for (int b = 0; b < 3; ++b) buckets[b]->start.assign(key_counts[b] + 1, 0);
  for (const auto& [b, k] : home) ++buckets[b]->start[k + 1];
  for (int b = 0; b < 3; ++b) {
    auto& start = buckets[b]->start;
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    buckets[b]->items.resize(start.back());
  }
  {
    std::vector<uint32_t> fill[3];
    // Write cursors, one per key, beginning at each key's start.
    for (int b = 0; b < 3; ++b) fill[b].assign(buckets[b]->start.begin(), buckets[b]->start.end() - 1);
    for (uint32_t i = 0; i < groups_.size(); ++i) buckets[home[i].first]->items[fill[home[i].first][home[i].second]++] = i;
  }
  class_mark_.assign(class_names_.size(), 0);
}

// Copies into scratch_ because find on this map takes a std::string; names no selector uses give
// UNKNOWN.
int32_t StyleIndex::lookup(const std::unordered_map<std::string, uint32_t>& names, std::string_view lowercase) {
  scratch_.assign(lowercase);
  auto it = names.find(scratch_);
  return it == names.end() ? UNKNOWN : static_cast<int32_t>(it->second);
}

int32_t StyleIndex::lookup_lower(const std::unordered_map<std::string, uint32_t>& names, std::string_view text) {
  scratch_.assign(text);
  core::text::ascii_lower_in_place(scratch_);
  auto it = names.find(scratch_);
  return it == names.end() ? UNKNOWN : static_cast<int32_t>(it->second);
}

int32_t StyleIndex::tag_key(std::string_view lowercase_tag) {
  return tag_names_.empty() ? UNKNOWN : lookup(tag_names_, lowercase_tag);
}

void StyleIndex::match(int32_t tag_key, std::optional<std::string_view> id, std::string_view class_attr,
                       PropValues& out) {
  if (groups_.empty()) return;
  // When the stamp wraps to 0 every mark is cleared, so marks left from 2^32 calls earlier cannot
  // match.
  if (++stamp_ == 0) {
    std::fill(class_mark_.begin(), class_mark_.end(), 0);
    stamp_ = 1;
  }
  element_classes_.clear();
  if (!class_names_.empty()) {
    for (size_t i = 0; i < class_attr.size();) {
      while (i < class_attr.size() && is_ascii_space(class_attr[i])) ++i;
      size_t start = i;
      while (i < class_attr.size() && !is_ascii_space(class_attr[i])) ++i;
      if (i == start) continue;
      int32_t c = lookup_lower(class_names_, class_attr.substr(start, i - start));
      // Repeated classes are kept once, and classes no selector names are dropped, since no group
      // can require them.
      if (c >= 0 && class_mark_[c] != stamp_) {
        class_mark_[c] = stamp_;
        element_classes_.push_back(static_cast<uint32_t>(c));
      }
    }
  }
  int32_t id_key = NONE;
  // Absent id stays NONE; an id no selector names is UNKNOWN, which fails every group that
  // requires an id.
  if (id) id_key = id_names_.empty() ? UNKNOWN : lookup_lower(id_names_, *id);

  // Number of group tests this element would cost: the sizes of the buckets it will read.
  size_t candidates = (id_key >= 0 ? by_id_[id_key].size() : 0) + (tag_key >= 0 ? by_tag_[tag_key].size() : 0);
  for (uint32_t c : element_classes_) candidates += by_class_[c].size();
  // Only elements that meet many groups are worth a memo entry.
  const bool memoise = candidates > MEMO_MIN_CANDIDATES;
  std::string key;
  // Classes are sorted so that their order in the attribute does not change the key; a hit costs
  // no budget.
  if (memoise) {
    std::sort(element_classes_.begin(), element_classes_.end());
    key.reserve(8 + 4 * element_classes_.size());
    auto put = [&](uint32_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(static_cast<uint32_t>(tag_key));
    put(static_cast<uint32_t>(id_key));
    for (uint32_t c : element_classes_) put(c);
    if (auto it = memo_.find(key); it != memo_.end()) {
      const PropValues& hit = it->second;
      for (size_t p = 0; p < PROP_COUNT; ++p) {
        if (auto v = hit[p]) out.set(p, *v);
      }
      return;
    }
  }

  // Once the budget is short, it drops to 0 and later elements with any candidates get nothing
  // from the sheet; memo hits still apply.
  if (candidates > tests_left_) {
    tests_left_ = 0;
    return;
  }
  tests_left_ -= candidates;

  Slot best[PROP_COUNT];  // read only where best_set has the bit
  uint32_t best_set = 0;
  auto consider = [&](std::span<const uint32_t> bucket) {
    for (uint32_t i : bucket) {
      const Group& g = groups_[i];
      if (g.tag != NONE && g.tag != tag_key) continue;
      if (g.id != NONE && g.id != id_key) continue;
      const uint32_t* first = class_pool_.data() + g.class_begin;
      if (!std::all_of(first, first + g.class_count, [&](uint32_t c) { return class_mark_[c] == stamp_; })) {
        continue;
      }
      for (uint32_t k = g.slot_begin; k < g.slot_begin + g.slot_count; ++k) {
        const GroupSlot& s = slot_pool_[k];
        const int p = s.prop;
        // Each group sits in one bucket, so it is tested at most once; the highest rule number per
        // property wins.
        if (!((best_set >> p) & 1u) || s.rule > best[p].rule) {
          best[p] = Slot{s.rule, s.value};
          best_set |= 1u << p;
        }
      }
    }
  };
  if (id_key >= 0) consider(by_id_[id_key]);
  for (uint32_t c : element_classes_) consider(by_class_[c]);
  if (tag_key >= 0) consider(by_tag_[tag_key]);

  PropValues found;
  // found holds only what this match set, since out may already hold values from elsewhere; an
  // empty result is cached too.
  for (uint32_t bits = best_set; bits; bits &= bits - 1) {
    int p = __builtin_ctz(bits);
    found.set(p, best[p].value);
    out.set(p, best[p].value);
  }
  if (memoise && memo_.size() < MAX_MEMO_ENTRIES) memo_.emplace(std::move(key), found);
}

}  // namespace render
