/*
 * Checks the probability helpers in predict.h with table-driven cases: softmax over a vector, a
 * sigmoid scaled by a temperature, and calibrate, which turns every head of a ModelOutput into a
 * ViewPrediction using the per-head temperatures of a Calibration. The cases fix behaviour on
 * empty, NaN, infinite and very large inputs as well as exact values for typical rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "infer/predict.h"

namespace infer {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(Softmax, Cases) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const float third = 1.0f / 3.0f;
  // A NaN anywhere makes the whole row uniform, as does +Inf, while -Inf gets zero weight. Worked
  // example for {1, 2, 3}: shifting by the maximum gives exp(-2), exp(-1), exp(0), which sum to
  // about 1.5032, so the result is 0.0900, 0.2447 and 0.6652.
  const std::vector<Case> cases = {
      {{}, {}},
      {{1, 2, 3}, {0.0900306f, 0.2447285f, 0.6652410f}},
      {{0, 0}, {0.5f, 0.5f}},
      {{1, NaN, 0}, {third, third, third}},
      {{NaN, NaN}, {0.5f, 0.5f}},
      {{Inf, 0}, {0.5f, 0.5f}},
      {{-Inf, 0}, {0.0f, 1.0f}},
      {{1000, 0}, {1.0f, 0.0f}},  // shifted by the maximum, so no overflow
  };
  for (const auto& c : cases) {
    auto got = softmax(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    // Cases are not named, so the message tells them apart by input size; cases of equal size
    // share a label.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-6) << "case size " << c.in.size() << " at " << i;
  }
  // Beyond the 1e-6 tolerance, the uniform results must be exactly 0.5 and exactly the float value
  // of 1/3.
  EXPECT_EQ(softmax({0, 0})[0], 0.5f);
  EXPECT_EQ(softmax({1, NaN, 0})[1], third);
}

TEST(Sigmoid, TemperatureIsUsedOnlyWhenPositiveAndFinite) {
  struct Case {
    float x, t, want;
  };
  const float denormal = std::numeric_limits<float>::denorm_min();
  // A temperature that is zero, negative, infinite or NaN falls back to 1, so each of those gives
  // sigmoid(2) = 0.8807971, while {2, 2} gives sigmoid(1) = 0.7310586. For the denormal case, 1 /
  // denorm_min overflows float to infinity, so the sigmoid is exactly 1.
  const std::vector<Case> cases = {
      {2, 2, 0.7310586f}, {2, 0, 0.8807971f},  {2, -1, 0.8807971f}, {2, Inf, 0.8807971f},
      {2, NaN, 0.8807971f}, {0, 5, 0.5f},       {0, 0, 0.5f},        {-200, 1, 0.0f},
      {200, 1, 1.0f},     {1, denormal, 1.0f},  // a tiny positive temperature is used as it is
  };
  for (const auto& c : cases) EXPECT_NEAR(sigmoid_with_temperature(c.x, c.t), c.want, 1e-6) << c.x << " / " << c.t;
  EXPECT_EQ(sigmoid_with_temperature(0, 3), 0.5f);
}

TEST(Calibrate, EveryHead) {
  ModelOutput out;
  out.verdict_logit = 2;
  out.type_logits = {2, 4};
  out.tactic_logits = {2, 2, 2};
  out.evidence_logits = {{1, 1, 0}, {}, {0, 5, 1}, {NaN, 0, 0}};
  out.url_logits = {2};
  out.sender_logit = 2;
  out.injection_logit = 0;
  out.injection_token_logits = {{2, -1}, {3}};
  // Worked example: verdict 2/2 = 1 gives 0.731, and type {2, 4}/2 = {1, 2} gives softmax 0.731
  // for index 1. Tactic 0 scales to 1 (0.731). Tactic 1 ignores the -1 and stays at 2 (0.881), and
  // so does tactic 2, which has no entry. The url temperature of 0 and the infinite sender
  // temperature are ignored, so both stay at sigmoid(2).
  Calibration cal;
  cal.verdict = 2;
  cal.type = 2;
  cal.tactics = {2, -1};  // the third tactic has no temperature: 1
  cal.url = 0;
  cal.sender = Inf;
  cal.injection = 4;

  ViewPrediction p = calibrate(out, cal);
  EXPECT_NEAR(p.verdict, 0.7310586f, 1e-6);
  ASSERT_EQ(p.type_probs.size(), 2u);
  EXPECT_NEAR(p.type_probs[1], 0.7310586f, 1e-6);  // softmax of {1, 2}
  ASSERT_EQ(p.tactic_probs.size(), 3u);
  EXPECT_NEAR(p.tactic_probs[0], 0.7310586f, 1e-6);
  EXPECT_NEAR(p.tactic_probs[1], 0.8807971f, 1e-6);
  EXPECT_NEAR(p.tactic_probs[2], 0.8807971f, 1e-6);
  // Evidence rows take an unscaled softmax, and the label is the index of the largest value. For
  // {1, 1, 0} that gives e / (2e + 1) = 0.4223 at index 0.
  EXPECT_EQ(p.evidence_labels, (std::vector<uint32_t>{0, 0, 1, 0}));
  EXPECT_NEAR(p.evidence_probs[0], 0.4223188f, 1e-6);  // ties go to the first index
  EXPECT_EQ(p.evidence_probs[1], 0.0f);                // an empty row
  EXPECT_NEAR(p.evidence_probs[3], 1.0f / 3.0f, 1e-6);
  ASSERT_EQ(p.injection_token_probs.size(), 2u);
  // A token's probability is the unscaled softmax weight of index 1. For {2, -1} that is 1 / (1 +
  // e^3) = 0.0474, and a one-value row has no index 1.
  EXPECT_NEAR(p.injection_token_probs[0], 0.0474259f, 1e-6);
  EXPECT_EQ(p.injection_token_probs[1], 0.0f);  // a row of one value
  EXPECT_NEAR(p.url_probs[0], 0.8807971f, 1e-6);
  EXPECT_NEAR(p.sender, 0.8807971f, 1e-6);
  // An injection logit of 0 gives 0.5 whatever the temperature of 4.
  EXPECT_EQ(p.injection, 0.5f);

  // An empty output yields empty type probabilities even with a non-empty calibration.
  EXPECT_TRUE(calibrate(ModelOutput{}, cal).type_probs.empty());
}

}  // namespace
}  // namespace infer
