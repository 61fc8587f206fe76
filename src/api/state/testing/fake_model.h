#pragma once
// A model without ONNX Runtime for tests and benchmarks: a word-level tokenizer
// that knows only the special tokens, a predictor that answers one fixed
// prediction after an optional delay (taking turns, as the real engine's
// session does), and an in-memory bundle with the given version and thresholds.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/state/model.h"

namespace api {

struct FakeModelOptions {
  std::string bundle_version = "fake-1";
  infer::Thresholds thresholds{0.3, 0.7};
  float verdict = 0.1f;  // both views
  float injection = 0.0f;
  std::vector<float> tactic_probs = {0.1f, 0.1f, 0.1f};
  // Each prediction lasts a duration drawn by this function (none: no delay).
  std::function<std::chrono::nanoseconds()> delay{};
  bool fail = false;  // predict answers an error
};

class FakePredictor final : public Predictor {
 public:
  explicit FakePredictor(FakeModelOptions options) : options_(std::move(options)) {}
  core::Result<infer::Prediction> predict(const tokenize::ModelInput& full,
                                          const tokenize::ModelInput& visible) const override;
  uint64_t calls() const { return calls_.load(); }

 private:
  FakeModelOptions options_;
  mutable std::mutex turn_;
  mutable std::atomic<uint64_t> calls_{0};
};

// The labels of the fake bundle: three types, three tactics, three evidence labels.
infer::Labels fake_labels();

LoadedModel fake_model(FakeModelOptions options = {});

}  // namespace api
