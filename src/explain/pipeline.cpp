/*
 * Loads a model bundle into the shared pieces a scan needs and runs one message through them.
 * load_model verifies and owns a bundle, while borrow_model wraps one the caller keeps alive.
 * scan_message parses and renders the message, extracts its features and hashes it, then hands
 * over to score_message. score_message encodes both views, runs the predictor, times each stage on
 * the supplied clock and finishes with assemble. Stage times go into the caller's StageTimes when
 * one is given, otherwise into a local one.
 */
#include "explain/pipeline.h"

#include <chrono>
#include <cmath>

#include "explain/assemble.h"
#include "features/message_features.h"
#include "mail/message.h"
#include "render/rendered.h"
#include "tokenize/layout.h"

namespace explain {
namespace {

// A clock that would run backwards reads 0.
double ms_between(core::Instant start, core::Instant end) {
  if (end < start) return 0;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

bool usable_thresholds(const infer::Thresholds& t) {
  return std::isfinite(t.suspicious) && std::isfinite(t.dangerous) && t.suspicious >= 0 && t.suspicious <= 1 &&
         t.dangerous >= 0 && t.dangerous <= 1 && t.suspicious < t.dangerous;
}

}  // namespace

core::Result<infer::Prediction> EnginePredictor::predict(const tokenize::ModelInput& full,
                                                         const tokenize::ModelInput& visible) const {
  return engine_->predict(full, visible);
}

core::Result<LoadedModel> load_model(const std::filesystem::path& dir, const infer::KeyList& keys) {
  auto bundle = infer::open_bundle(dir, keys);
  // The bundle's own error is turned into a core error before the context is added.
  if (!bundle) return bundle.error().to_error().context("open bundle");
  auto engine = HALVESTA_TRY(infer::Engine::create(*bundle), "load model");
  // The session holds its own copy of the model; keeping the verified bytes as
  // well would double the model's memory for as long as it stays loaded.
  bundle->model_bytes.reset();
  // The bundle moves into shared ownership only after the engine exists. The LoadedModel then
  // keeps the manifest, labels and tokenizer bytes alive for scans in flight.
  auto shared_bundle = std::make_shared<const infer::Bundle>(std::move(*bundle));
  // The tokenizer reads the bytes whose hash was checked, never the file again.
  auto tokenizer = HALVESTA_TRY(shared_bundle->tokenizer_json
                                    ? tokenize::load_tokenizer_text(*shared_bundle->tokenizer_json, shared_bundle->tokenizer_path)
                                    : tokenize::load_tokenizer(shared_bundle->tokenizer_path), "load tokenizer");
  return LoadedModel{std::make_shared<const tokenize::Tokenizer>(std::move(tokenizer)),
                     std::make_shared<const EnginePredictor>(engine), shared_bundle};
}

core::Result<LoadedModel> borrow_model(const infer::Bundle& bundle) {
  auto engine = HALVESTA_TRY(infer::Engine::create(bundle), "load model");
  // Unlike load_model, there is no fallback to reading the tokenizer file: a bundle without
  // tokenizer bytes is an Internal error.
  if (!bundle.tokenizer_json)
    return core::Error(core::ErrorKind::Internal, "the bundle holds no tokenizer").context("load tokenizer");
  auto tokenizer = HALVESTA_TRY(tokenize::load_tokenizer_text(*bundle.tokenizer_json, bundle.tokenizer_path),
      "load tokenizer");
  // Not owned: the caller's bundle outlives the model.
  return LoadedModel{std::make_shared<const tokenize::Tokenizer>(std::move(tokenizer)),
                     std::make_shared<const EnginePredictor>(engine),
                     std::shared_ptr<const infer::Bundle>(std::shared_ptr<const void>(), &bundle)};
}

render::Rendered render_body(const mail::ParsedMessage& message) {
  switch (message.body.kind) {
    case mail::MessageBody::Kind::Html: return render::render_html(message.body.text);
    case mail::MessageBody::Kind::Text: return render::render_text(message.body.text);
    case mail::MessageBody::Kind::None: break;
  }
  return {};
}

VerdictSettings effective_settings(const VerdictSettings& settings, const infer::Bundle& bundle) {
  VerdictSettings p = settings;
  // The settings' own thresholds win even when the bundle's are usable. Unusable bundle thresholds
  // leave none, and verdict_label then falls back to the defaults.
  if (!p.thresholds && usable_thresholds(bundle.manifest.thresholds)) p.thresholds = bundle.manifest.thresholds;
  return p;
}

core::Result<ScanResult> score_message(const LoadedModel& model, const features::MessageFeatures& features,
                                       std::string hash, const VerdictSettings& settings, SenderStatus decision,
                                       const ScanStart& start, StageTimes* times) {
  StageTimes local;
  // Times go to the caller's record when one is given, otherwise to a local one that is discarded.
  StageTimes& t = times ? *times : local;
  const core::MonotonicClock& clock = *start.clock;

  const core::Instant layout_start = clock.now();
  auto [full, visible] = tokenize::encode_views(*model.tokenizer, features);
  const core::Instant inference_start = clock.now();
  t.layout_ms = ms_between(layout_start, inference_start);

  // A predictor error ends the scan here with no result; the times measured so far stay in t.
  auto prediction = HALVESTA_TRY(model.engine->predict(full, visible));
  const core::Instant inference_end = clock.now();
  t.inference_ms = ms_between(inference_start, inference_end);

  const ScanId id = new_scan_id();
  // Total runs from the scan's start, before parsing, to just after the identifier is made, so it
  // covers every stage but assemble.
  t.total_ms = ms_between(start.total_start, clock.now());

  // The features time runs to the model's start, so it holds both model inputs.
  const ScanTiming timing{start.parse_ms, ms_between(start.features_start, inference_start), t.inference_ms,
                          t.total_ms};
  return assemble(id, hash,
                  ExplainInput{features, prediction.full, prediction.visible, full, settings, model.bundle->labels,
                               model.bundle_version(), timing, decision});
}

core::Result<ScanResult> scan_message(const LoadedModel& model, const VerdictSettings& settings, std::string_view raw,
                                      StageTimes* times, const core::MonotonicClock& clock) {
  StageTimes local;
  StageTimes& t = times ? *times : local;
  // Setting features_start to total_start is what makes the reported features time include
  // parsing.
  ScanStart start{&clock, clock.now(), {}, 0};
  start.features_start = start.total_start;

  mail::ParsedMessage message = mail::parse_message(raw);
  render::Rendered rendered = render_body(message);
  const core::Instant features_start = clock.now();
  // The caller's parse_ms still records parsing and rendering, even though the result reports 0.
  t.parse_ms = ms_between(start.total_start, features_start);

  features::MessageFeatures features = features::extract(std::move(message), std::move(rendered), {});
  // The hash reads the message kept inside the features, because the local message was moved into
  // extract.
  std::string hash = message_hash(features.message, raw);
  t.features_ms = ms_between(features_start, clock.now());

  // The settings are made effective here, because score_message applies them as given. No sender
  // lists are consulted, so the decision is None.
  return score_message(model, features, std::move(hash), effective_settings(settings, *model.bundle),
                       SenderStatus::None, start, &t);
}

}  // namespace explain
