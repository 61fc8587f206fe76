/*
 * Turns a View into the JSON text the page reads, and wraps that text in the page's update call.
 * Each string map becomes a JSON object and each list becomes an array of row objects. Every float
 * goes through fraction, so rounding and non-finite values are handled in one place.
 */
#include "app_model/app_view.h"

#include <cmath>

#include "core/json.h"

namespace halvesta_agent::app_model {

namespace {

using core::json::Value;

Value fraction(float value) {
  double x = static_cast<double>(value);
  // NaN and infinities become null, because JSON has no number for them.
  if (!std::isfinite(x)) return nullptr;
  // Rounds to four decimals: 0.123456 scales to 1234.56, rounds to 1235 and gives 0.1235;
  // std::round rounds halves away from zero.
  return core::json::from_f64(std::round(x * 10000.0) / 10000.0);
}

template <class V>
Value object_of(const std::map<std::string, V>& map) {
  Value out = Value::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

Value row_json(const ViewRow& row) {
  Value out = Value::object();
  out["fields"] = object_of(row.fields);
  // A row without an id still carries the key, set to null, so the page always finds it.
  out["id"] = row.id ? Value(*row.id) : Value(nullptr);
  out["removable"] = row.removable;
  return out;
}

}  // namespace

std::string view_to_json(const View& view) {
  Value props = Value::object();
  for (const auto& [key, value] : view.props) props[key] = fraction(value);

  Value bars = Value::array();
  for (const auto& bar : view.bars) {
    Value b = Value::object();
    b["checked"] = fraction(bar.checked);
    b["day"] = bar.day;
    b["flagged"] = fraction(bar.flagged);
    b["label"] = bar.label;
    bars.push_back(std::move(b));
  }

  Value lists = Value::object();
  for (const auto& [key, rows] : view.lists) {
    Value list = Value::array();
    for (const auto& row : rows) list.push_back(row_json(row));
    lists[key] = std::move(list);
  }

  Value root = Value::object();
  root["attrs"] = object_of(view.attrs);
  root["bars"] = std::move(bars);
  root["fields"] = object_of(view.fields);
  root["lists"] = std::move(lists);
  root["page"] = view.page;
  root["props"] = std::move(props);
  root["selects"] = object_of(view.selects);
  root["state"] = view.state;
  root["switches"] = object_of(view.switches);
  return core::json::write(root);
}

std::string view_push_script(const std::string& view_json) {
  // The guard makes the call do nothing while the page has not yet defined window.__halvesta.
  return "window.__halvesta && window.__halvesta.update(" + view_json + ");";
}

}  // namespace halvesta_agent::app_model
