#pragma once
// A loaded model (bundle, engine, tokenizer) and the store-less scan of one raw
// message with it: parse, render, features, both model views, verdict.
#include <memory>
#include <string_view>

#include "core/error.h"
#include "explain/scan_result.h"
#include "infer/bundle.h"
#include "infer/engine.h"
#include "explain/verdict_settings.h"
#include "mail/message.h"
#include "render/rendered.h"
#include "tokenize/tokenizer.h"

namespace explain {

// What scans keep of a bundle. Scans in flight hold it while a newer one replaces it.
struct LoadedModel {
  std::shared_ptr<const infer::Bundle> bundle;
  std::shared_ptr<const infer::Engine> engine;
  std::shared_ptr<const tokenize::Tokenizer> tokenizer;
};

// Verifies the bundle in `dir` against `keys`, builds the engine from its verified
// model bytes and loads its tokenizer. Errors carry "open bundle", "load model"
// or "load tokenizer".
core::Result<LoadedModel> load_model(const std::filesystem::path& dir, const infer::KeyList& keys);

// The settings a scan applies: their own thresholds, else the bundle's when they
// are finite, within 0 to 1 and suspicious below dangerous, else none.
VerdictSettings effective_settings(const VerdictSettings& settings, const infer::Bundle& bundle);

// The rendering of a message's body: HTML or plain text, or an empty rendering
// for a message without a body.
render::Rendered render_body(const mail::ParsedMessage& message);

// Milliseconds of each stage of one scan.
struct StageTimes {
  double parse_ms = 0;      // parsing and rendering
  double features_ms = 0;   // feature extraction
  double layout_ms = 0;     // both model inputs
  double inference_ms = 0;  // both model views
  double total_ms = 0;
};

// Scans raw message bytes without sender lists, cache or store (offline scans,
// benchmarks). The result's timing reports parse 0 and folds parsing into the
// features time, as offline scans do.
core::Result<ScanResult> scan_message(const LoadedModel& model, const VerdictSettings& settings, std::string_view raw,
                                      StageTimes* times = nullptr);

}  // namespace explain
