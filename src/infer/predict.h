#pragma once
// Calibrated outputs of the two views of a message.
#include <cstdint>
#include <vector>

#include "infer/engine.h"

namespace infer {

// Calibrated outputs of one view; all probabilities are 32-bit floats.
struct ViewPrediction {
  std::vector<float> type_probs;             // one per type_logits value, in Labels::types order
  std::vector<float> tactic_probs;           // one per tactic_logits value
  std::vector<uint32_t> evidence_labels;     // per token: index into Labels::evidence
  std::vector<float> evidence_probs;         // per token: probability of that label
  std::vector<float> url_probs;              // by URL position: value 0 is URL number 1
  std::vector<float> injection_token_probs;  // per token
  float verdict = 0;
  float sender = 0;
  float injection = 0;

  bool operator==(const ViewPrediction&) const = default;
};

struct Prediction {
  ViewPrediction full;     // with the hidden-text section
  ViewPrediction visible;  // without it; a copy of `full` when both inputs are equal
};

// Softmax that never divides by a zero, infinite or NaN sum: those give 1/n each.
std::vector<float> softmax(const std::vector<float>& values);

// Sigmoid of x / t, where t is used only when positive and finite (else 1).
float sigmoid_with_temperature(float x, float t);

// Turns one run's raw outputs into probabilities with the calibration's temperatures.
ViewPrediction calibrate(const ModelOutput& output, const Calibration& calibration);

}  // namespace infer
