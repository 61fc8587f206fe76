#include "update/warm_up.h"

#include "features/message_features.h"
#include "infer/engine.h"
#include "infer/predict.h"
#include "tokenize/layout.h"
#include "tokenize/tokenizer.h"

namespace update {

core::Result<void> warm_up(const infer::Bundle& bundle) {
  auto engine = infer::Engine::create(bundle);
  if (!engine) return std::move(engine).error();
  if (!bundle.tokenizer_json) return core::Error(core::ErrorKind::Internal, "the bundle holds no tokenizer");
  auto tokenizer = tokenize::load_tokenizer_text(*bundle.tokenizer_json, bundle.tokenizer_path);
  if (!tokenizer) return std::move(tokenizer).error();
  const auto message = features::analyse_message(WARM_UP_MESSAGE, features::SenderHistory{});
  const auto [full, visible] = tokenize::encode_views(*tokenizer, message);
  auto prediction = (*engine)->predict(full, visible);
  if (!prediction) return std::move(prediction).error();
  return {};
}

WarmUp warm_up_callback() { return &warm_up; }

}  // namespace update
