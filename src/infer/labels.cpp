#include "infer/labels.h"

#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "infer/bundle.h"

namespace infer {

const core::json::Record<Labels>& json_record(core::json::Tag<Labels>) {
  static const auto record = core::json::Record<Labels>("Labels")
                                 .required("types", &Labels::types)
                                 .required("tactics", &Labels::tactics)
                                 .required("evidence", &Labels::evidence);
  return record;
}

const core::json::Record<Calibration>& json_record(core::json::Tag<Calibration>) {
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

template <class T>
LoadResult<T> parse(std::string_view text, std::string_view file) {
  auto value = core::json::read<T>(text);
  if (!value) return BundleLoadError::json(std::string(file), value.error().message());
  return std::move(value).value();
}

template <class T>
LoadResult<T> read_file_in(const std::filesystem::path& dir, std::string_view file) {
  const auto path = dir / file;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return BundleLoadError::missing_file(std::string(file));
  auto text = core::read_regular_file(path, MAX_BUNDLE_FILE_BYTES, /*follow_link=*/true);
  if (!text) return BundleLoadError::io(text.error().message());
  return parse<T>(*text, file);
}

}  // namespace

LoadResult<Labels> parse_labels(std::string_view text) { return parse<Labels>(text, "labels.json"); }

LoadResult<Calibration> parse_calibration(std::string_view text) {
  return parse<Calibration>(text, "calibration.json");
}

LoadResult<Labels> read_labels(const std::filesystem::path& dir) { return read_file_in<Labels>(dir, "labels.json"); }

LoadResult<Calibration> read_calibration(const std::filesystem::path& dir) {
  return read_file_in<Calibration>(dir, "calibration.json");
}

}  // namespace infer
