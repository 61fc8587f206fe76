/*
 * Turns raw model logits into calibrated probabilities and scores both views of a message.
 * calibrate divides the type logits by a temperature before softmax and applies the other
 * temperatures inside sigmoids. It also picks the most likely evidence label for each token and
 * takes class 1 of each injection-token row. Engine::predict runs the model on the full input. It
 * reuses that result for the visible view when both inputs are equal, and otherwise runs the model
 * again.
 */
#include "infer/predict.h"

#include <cmath>
#include <limits>

namespace infer {
namespace {

// Zero, negative, infinite and NaN temperatures all fall back to 1.
float usable_temperature(float t) { return (t > 0 && std::isfinite(t)) ? t : 1.0f; }

}  // namespace

std::vector<float> softmax(const std::vector<float>& values) {
  if (values.empty()) return {};
  // NaN values are skipped when finding the maximum. Subtracting the maximum keeps exp from
  // overflowing: for example, [1000, 1000] gives exp(0) = 1 twice, so each output is 0.5.
  float max = -std::numeric_limits<float>::infinity();
  for (float v : values)
    if (!std::isnan(v) && v > max) max = v;
  std::vector<float> out(values.size());
  float sum = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    out[i] = std::exp(values[i] - max);
    sum += out[i];
  }
  // An input of +infinity, or all -infinity, makes infinity minus infinity, a NaN term, so the sum
  // is not finite and every output becomes 1/n.
  if (sum > 0 && std::isfinite(sum)) {
    for (float& e : out) e /= sum;
  } else {
    const float even = 1.0f / static_cast<float>(values.size());
    for (float& e : out) e = even;
  }
  return out;
}

float sigmoid_with_temperature(float x, float t) {
  return 1.0f / (std::exp(-x / usable_temperature(t)) + 1.0f);
}

ViewPrediction calibrate(const ModelOutput& output, const Calibration& calibration) {
  ViewPrediction p;

  std::vector<float> scaled = output.type_logits;
  const float type_t = usable_temperature(calibration.type);
  for (float& v : scaled) v /= type_t;
  p.type_probs = softmax(scaled);

  p.tactic_probs.reserve(output.tactic_logits.size());
  for (size_t i = 0; i < output.tactic_logits.size(); ++i) {
    // Tactics beyond the end of the calibration list use temperature 1.
    const float t = i < calibration.tactics.size() ? calibration.tactics[i] : 1.0f;
    p.tactic_probs.push_back(sigmoid_with_temperature(output.tactic_logits[i], t));
  }

  p.evidence_labels.reserve(output.evidence_logits.size());
  p.evidence_probs.reserve(output.evidence_logits.size());
  for (const auto& row : output.evidence_logits) {
    const std::vector<float> probs = softmax(row);
    uint32_t best = 0;
    float best_p = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < probs.size(); ++i) {
      // The strict comparison keeps the first index on ties. An empty row leaves label 0 with
      // best_p at -infinity, which is stored as 0.
      if (probs[i] > best_p) {
        best_p = probs[i];
        best = static_cast<uint32_t>(i);
      }
    }
    p.evidence_labels.push_back(best);
    p.evidence_probs.push_back(best_p > 0 ? best_p : 0.0f);
  }

  p.injection_token_probs.reserve(output.injection_token_logits.size());
  for (const auto& row : output.injection_token_logits) {
    const std::vector<float> probs = softmax(row);
    // Rows with fewer than two classes give 0.
    p.injection_token_probs.push_back(probs.size() >= 2 ? probs[1] : 0.0f);
  }

  p.url_probs.reserve(output.url_logits.size());
  for (float v : output.url_logits) p.url_probs.push_back(sigmoid_with_temperature(v, calibration.url));

  p.verdict = sigmoid_with_temperature(output.verdict_logit, calibration.verdict);
  p.sender = sigmoid_with_temperature(output.sender_logit, calibration.sender);
  p.injection = sigmoid_with_temperature(output.injection_logit, calibration.injection);
  return p;
}

core::Result<Prediction> Engine::predict(const tokenize::ModelInput& full, const tokenize::ModelInput& visible) const {
  auto full_out = HALVESTA_TRY(run(full));
  Prediction p;
  p.full = calibrate(full_out, calibration_);
  // Only a NaN verdict_logit can make a verdict non-finite, since the sigmoid maps plus or minus
  // infinity to 1 or 0.
  if (visible == full) {
    p.visible = p.full;
  } else {
    auto visible_out = HALVESTA_TRY(run(visible));
    p.visible = calibrate(visible_out, calibration_);
  }
  // Neither view scored the message: reporting a score of 0 would call it safe.
  if (!std::isfinite(p.full.verdict) && !std::isfinite(p.visible.verdict))
    return core::Error(core::ErrorKind::Corrupt, "output verdict_logit is not a finite number in either view");
  return p;
}

}  // namespace infer
