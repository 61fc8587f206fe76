#pragma once
// The head descriptions of a model bundle: label names (labels.json) and the
// temperatures that calibrate each head (calibration.json).
#include <string>
#include <string_view>
#include <vector>

#include "infer/bundle_load_error.h"

namespace infer {

// Names of the classes of the type, tactic and evidence heads, in output order.
// Empty lists, empty names and repeated names are all accepted.
struct Labels {
  std::vector<std::string> types;
  std::vector<std::string> tactics;
  std::vector<std::string> evidence;  // its size is the row width of evidence_logits

  bool operator==(const Labels&) const = default;
};

// Temperatures as read: zero, negative and infinite values are kept; the
// calibration step uses 1 for any temperature that is not finite and positive.
struct Calibration {
  float verdict = 1;
  float type = 1;
  std::vector<float> tactics;  // entry i applies to tactic_logits value i
  float url = 1;
  float sender = 1;
  float injection = 1;

  bool operator==(const Calibration&) const = default;
};

// Parse the text of labels.json / calibration.json; errors name that file.
LoadResult<Labels> parse_labels(std::string_view text);
LoadResult<Calibration> parse_calibration(std::string_view text);

}  // namespace infer
