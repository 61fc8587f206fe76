#pragma once
// The `View`: everything the app page shows, as one record the agent builds and
// hands to the page as JSON. The page keeps no state of its own; keys of every
// map are fixed words, and a built `View` carries every key with an empty text
// where there is nothing to show.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvesta_agent::app_model {

inline constexpr size_t DAY_BARS = 14;

struct ViewRow {
  std::optional<std::string> id;  // sent back with a row action; none for rows without actions
  std::map<std::string, std::string> fields;
  bool removable = false;
  bool operator==(const ViewRow&) const = default;
};

struct DayBar {
  float checked = 0;  // fraction of the busiest of the 14 days
  float flagged = 0;  // against the same maximum
  std::string day;    // day of the month, no leading zero
  std::string label;  // "5 March: 1,234 checked, 2 flagged"
  bool operator==(const DayBar&) const = default;
};

struct View {
  std::string page;
  std::string state;
  std::map<std::string, std::string> attrs;
  std::map<std::string, std::string> fields;
  std::map<std::string, std::vector<ViewRow>> lists;
  std::array<DayBar, DAY_BARS> bars;  // oldest day first; bar 13 is today
  std::map<std::string, float> props;
  std::map<std::string, bool> switches;
  std::map<std::string, std::string> selects;
  bool operator==(const View&) const = default;
};

// Compact JSON with keys in byte order. Props and bar fractions are rounded to
// four decimal places (halves away from zero) and written in the shortest form
// that reads back, keeping ".0" on whole values; a value that is not finite is
// null. Equal views give byte-equal texts.
std::string view_to_json(const View& view);

// The page's script call that hands it a view's JSON text.
std::string view_push_script(const std::string& view_json);

}  // namespace halvesta_agent::app_model
