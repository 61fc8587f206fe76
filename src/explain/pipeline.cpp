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

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

bool usable_thresholds(const infer::Thresholds& t) {
  return std::isfinite(t.suspicious) && std::isfinite(t.dangerous) && t.suspicious >= 0 && t.suspicious <= 1 &&
         t.dangerous >= 0 && t.dangerous <= 1 && t.suspicious < t.dangerous;
}

}  // namespace

core::Result<LoadedModel> load_model(const std::filesystem::path& dir, const infer::KeyList& keys) {
  auto bundle = infer::open_bundle(dir, keys);
  if (!bundle) return bundle.error().to_error().context("open bundle");
  auto engine = infer::Engine::create(*bundle);
  if (!engine) return std::move(engine).error().context("load model");
  // The session holds its own copy of the model; keeping the verified bytes as
  // well would double the model's memory for as long as it stays loaded.
  bundle->model_bytes.reset();
  auto shared_bundle = std::make_shared<const infer::Bundle>(std::move(*bundle));
  // The tokenizer reads the bytes whose hash was checked, never the file again.
  auto tokenizer = shared_bundle->tokenizer_json
                       ? tokenize::load_tokenizer_text(*shared_bundle->tokenizer_json, shared_bundle->tokenizer_path)
                       : tokenize::load_tokenizer(shared_bundle->tokenizer_path);
  if (!tokenizer) return std::move(tokenizer).error().context("load tokenizer");
  return LoadedModel{shared_bundle, *engine, std::make_shared<const tokenize::Tokenizer>(std::move(*tokenizer))};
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
  if (!p.thresholds && usable_thresholds(bundle.manifest.thresholds)) p.thresholds = bundle.manifest.thresholds;
  return p;
}

core::Result<ScanResult> scan_message(const LoadedModel& model, const VerdictSettings& settings,
                                                     std::string_view raw, StageTimes* times) {
  StageTimes local;
  StageTimes& t = times ? *times : local;
  const VerdictSettings effective = effective_settings(settings, *model.bundle);
  const auto total_start = Clock::now();

  auto stage = Clock::now();
  mail::ParsedMessage message = mail::parse_message(raw);
  render::Rendered rendered = render_body(message);
  t.parse_ms = ms_since(stage);

  stage = Clock::now();
  features::MessageFeatures features = features::extract(std::move(message), std::move(rendered), {});
  const std::string hash = message_hash(features.message, raw);
  t.features_ms = ms_since(stage);

  stage = Clock::now();
  auto [full, visible] = tokenize::encode_views(*model.tokenizer, features);
  t.layout_ms = ms_since(stage);

  stage = Clock::now();
  auto prediction = model.engine->predict(full, visible);
  if (!prediction) return std::move(prediction).error();
  t.inference_ms = ms_since(stage);

  const ScanId id = new_scan_id();
  t.total_ms = ms_since(total_start);

  ScanTiming timing{0, t.parse_ms + t.features_ms + t.layout_ms, t.inference_ms, t.total_ms};
  return assemble(id, hash,
                           ExplainInput{features, prediction->full, prediction->visible, full, effective,
                                                 model.bundle->labels, model.bundle->manifest.bundle_version, timing,
                                                 SenderStatus::None});
}

}  // namespace explain
