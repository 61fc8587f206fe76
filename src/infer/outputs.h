#pragma once
// Readers of one run's output tensors, by output name. Every error names the output.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_c_api.h>

#include "core/error.h"

namespace infer {

// The values of one run: `values[i]` belongs to `names[i]`; owned elsewhere.
struct RunOutputs {
  const std::vector<std::string>& names;
  const std::vector<OrtValue*>& values;
};

// All elements of a float tensor in CPU memory, row-major, whatever its shape.
core::Result<std::vector<float>> output_values(const RunOutputs& outputs, std::string_view name);
// The first value; an output without values is an error.
core::Result<float> output_scalar(const RunOutputs& outputs, std::string_view name);
// Exactly rows * width values, cut into rows; width 0 gives `rows` empty rows.
core::Result<std::vector<std::vector<float>>> output_rows(const RunOutputs& outputs, std::string_view name,
                                                          size_t rows, size_t width);

}  // namespace infer
