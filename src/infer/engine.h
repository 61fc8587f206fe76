#pragma once
// One loaded detection model: an ONNX Runtime session (C API, version 17) with the
// bundle's labels and calibration, scoring one 512-token model input at a time.
//
// The session sits behind a poisonable lock: concurrent scans share one Engine and
// take turns; input tensors are built outside the lock. The runtime environment is
// process-wide, created by the first Engine and never released.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/locks.h"
#include "infer/bundle.h"
#include "tokenize/model_input.h"

struct OrtSession;

namespace infer {

// Raw head outputs of one run, fields named after the model outputs they come from.
struct ModelOutput {
  float verdict_logit = 0;
  std::vector<float> type_logits;
  std::vector<float> tactic_logits;
  std::vector<std::vector<float>> evidence_logits;  // 512 rows, one value per evidence label
  std::vector<float> url_logits;
  float sender_logit = 0;
  float injection_logit = 0;
  std::vector<std::vector<float>> injection_token_logits;  // 512 rows of 2
};

// What an Engine is built from. The model bytes are the ones the bundle loader
// hashed, so the session never re-reads a file that may have changed since.
struct ModelSource {
  std::filesystem::path model_path;  // shown in load errors
  std::shared_ptr<const std::string> model_bytes;
  Labels labels;
  Calibration calibration;
};

struct Prediction;

class Engine {
 public:
  // Builds the session from a verified bundle's model bytes.
  static core::Result<std::shared_ptr<Engine>> create(const Bundle& bundle);
  static core::Result<std::shared_ptr<Engine>> create(ModelSource source);

  ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Scores one model input. A failed run leaves the engine usable.
  core::Result<ModelOutput> run(const tokenize::ModelInput& input) const;

  // Runs and calibrates both views of a message (Prediction is in infer/predict.h,
  // which callers include); the visible view runs only when
  // it differs from the full one. Fails when neither view gives a finite verdict,
  // so a broken model cannot pass a message as safe.
  core::Result<Prediction> predict(const tokenize::ModelInput& full, const tokenize::ModelInput& visible) const;

  const Labels& labels() const { return labels_; }
  const Calibration& calibration() const { return calibration_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  // Model runs started so far (successful or not); for metrics and tests.
  uint64_t run_count() const { return runs_.load(std::memory_order_relaxed); }

 private:
  using SessionOwner = std::unique_ptr<OrtSession, void (*)(OrtSession*)>;
  Engine(SessionOwner session, Labels labels, Calibration calibration, std::vector<std::string> inputs,
         std::vector<std::string> outputs);

  Labels labels_;
  Calibration calibration_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  // Owns the session whatever happens to the lock; the lock guards its use.
  SessionOwner owner_;
  mutable core::Mutex<OrtSession*> session_;
  mutable std::atomic<uint64_t> runs_{0};
};

}  // namespace infer
