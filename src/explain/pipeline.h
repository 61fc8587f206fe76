#pragma once
// The one scan pipeline: a loaded model (bundle, predictor, tokenizer) and the
// analysis of one message with it: parse, render, features, both model views,
// verdict. The agent's scan service adds the sender lists, cache, history and
// store around the same steps; the offline scan, the bundle warm-up and the
// benchmarks run scan_message as it is.
//
// The predictor is an interface so that every scan runs the same way over the
// ONNX engine and over the fixed predictor of tests and benchmarks.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/monotonic_clock.h"
#include "explain/scan_result.h"
#include "explain/verdict_settings.h"
#include "features/message_features.h"
#include "infer/bundle.h"
#include "infer/engine.h"
#include "infer/keys.h"
#include "infer/predict.h"
#include "mail/message.h"
#include "render/rendered.h"
#include "tokenize/model_input.h"
#include "tokenize/tokenizer.h"

namespace explain {

class Predictor {
 public:
  virtual ~Predictor() = default;
  // Both views of one message; may be called from many threads at once.
  virtual core::Result<infer::Prediction> predict(const tokenize::ModelInput& full,
                                                  const tokenize::ModelInput& visible) const = 0;
};

// The ONNX Runtime engine as a predictor.
class EnginePredictor final : public Predictor {
 public:
  explicit EnginePredictor(std::shared_ptr<const infer::Engine> engine) : engine_(std::move(engine)) {}
  core::Result<infer::Prediction> predict(const tokenize::ModelInput& full,
                                          const tokenize::ModelInput& visible) const override;
  const infer::Engine& engine() const { return *engine_; }

 private:
  std::shared_ptr<const infer::Engine> engine_;
};

// What scans keep of a bundle, built once and shared by pointer. Scans in flight
// hold it while a newer one replaces it.
struct LoadedModel {
  std::shared_ptr<const tokenize::Tokenizer> tokenizer;
  std::shared_ptr<const Predictor> engine;
  std::shared_ptr<const infer::Bundle> bundle;

  const std::string& bundle_version() const { return bundle->manifest.bundle_version; }
};

// Verifies the bundle in `dir` against `keys`, builds the engine from its verified
// model bytes and loads its tokenizer. Errors carry "open bundle" (over the
// bundle error and its kind), "load model" or "load tokenizer".
core::Result<LoadedModel> load_model(const std::filesystem::path& dir, const infer::KeyList& keys);

// The engine and tokenizer of a bundle already verified, for as long as the
// bundle lives (the warm-up of a staged bundle). The tokenizer must be in the
// bundle's checked bytes. Errors carry "load model" or "load tokenizer".
core::Result<LoadedModel> borrow_model(const infer::Bundle& bundle);

// The settings a scan applies: their own thresholds, else the bundle's when they
// are finite, within 0 to 1 and suspicious below dangerous, else none.
VerdictSettings effective_settings(const VerdictSettings& settings, const infer::Bundle& bundle);

// The rendering of a message's body: HTML or plain text, or an empty rendering
// for a message without a body.
render::Rendered render_body(const mail::ParsedMessage& message);

// Where a scan stands on the monotonic clock when its features start, and the
// parse time before them (0 when parsing is folded into the features time).
struct ScanStart {
  const core::MonotonicClock* clock = &core::SteadyClock::instance();
  core::Instant total_start;
  core::Instant features_start;
  double parse_ms = 0;
};

// Milliseconds of each stage of one scan.
struct StageTimes {
  double parse_ms = 0;      // parsing and rendering
  double features_ms = 0;   // feature extraction
  double layout_ms = 0;     // both model inputs
  double inference_ms = 0;  // both model views
  double total_ms = 0;
};

// The steps of every scan once the features exist: both model inputs, both
// views, the identifier and the verdict under `settings` as given (the caller
// has made them effective).
core::Result<ScanResult> score_message(const LoadedModel& model, const features::MessageFeatures& features,
                                       std::string hash, const VerdictSettings& settings, SenderStatus decision,
                                       const ScanStart& start, StageTimes* times = nullptr);

// Scans raw message bytes without sender lists, cache or store (offline scans,
// warm-up, benchmarks). The result's timing reports parse 0 and folds parsing
// into the features time, as offline scans do.
core::Result<ScanResult> scan_message(const LoadedModel& model, const VerdictSettings& settings, std::string_view raw,
                                      StageTimes* times = nullptr,
                                      const core::MonotonicClock& clock = core::SteadyClock::instance());

}  // namespace explain
