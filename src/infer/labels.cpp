/*
 * Tells the JSON reader how labels.json and calibration.json map onto Labels and Calibration. It
 * also turns reading failures into a BundleLoadError::json that carries the file's name.
 */
#include "infer/labels.h"

#include "core/json.h"

namespace infer {

// Function-local static: built once, with thread-safe initialisation, on first use, then shared by
// every read. All three keys are registered with required.
const core::json::Record<Labels>& json_record(core::json::Tag<Labels>) {
  static const auto record = core::json::Record<Labels>("Labels")
                                 .required("types", &Labels::types)
                                 .required("tactics", &Labels::tactics)
                                 .required("evidence", &Labels::evidence);
  return record;
}

const core::json::Record<Calibration>& json_record(core::json::Tag<Calibration>) {
  // Built once in the same way. All six temperature keys are registered with required.
  static const auto record = core::json::Record<Calibration>("Calibration")
                                 .required("verdict", &Calibration::verdict)
                                 .required("type", &Calibration::type)
                                 .required("tactics", &Calibration::tactics)
                                 .required("url", &Calibration::url)
                                 .required("sender", &Calibration::sender)
                                 .required("injection", &Calibration::injection);
  return record;
}

namespace {

// Keeps the given file name as subject and the reader's message as detail. message() then reads,
// for example, "bundle json error in labels.json: " followed by the reader's text.
template <class T>
LoadResult<T> parse(std::string_view text, std::string_view file) {
  auto value = core::json::read<T>(text);
  if (!value) return BundleLoadError::json(std::string(file), value.error().message());
  return std::move(value).value();
}

}  // namespace

LoadResult<Labels> parse_labels(std::string_view text) { return parse<Labels>(text, "labels.json"); }

LoadResult<Calibration> parse_calibration(std::string_view text) {
  return parse<Calibration>(text, "calibration.json");
}

}  // namespace infer
