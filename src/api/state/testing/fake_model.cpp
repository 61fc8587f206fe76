/*
 * A test model with no inference engine. A tokenizer built once from a generated word-level JSON
 * document knows only the special tokens plus <unk>. FakePredictor answers one fixed prediction
 * for both views, taking one call at a time and counting calls. fake_model puts both into an
 * in-memory bundle with the requested version and thresholds.
 */
#include "api/state/testing/fake_model.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "tokenize/reserved_tokens.h"

namespace api {
namespace {

std::shared_ptr<const tokenize::Tokenizer> special_token_tokenizer() {
  // A function-local static is initialised once, safely across threads, so every fake model shares
  // this one tokenizer.
  static const std::shared_ptr<const tokenize::Tokenizer> tokenizer = [] {
    nlohmann::json vocab = nlohmann::json::object();
    nlohmann::json added = nlohmann::json::array();
    for (size_t i = 0; i < tokenize::SPECIAL_TOKENS.size(); ++i) {
      const std::string text(tokenize::SPECIAL_TOKENS[i]);
      // Each special token's id is its index in SPECIAL_TOKENS; <unk> takes the next id.
      vocab[text] = i;
      added.push_back({{"id", i}, {"content", text}, {"single_word", false}, {"lstrip", false},
                       {"rstrip", false}, {"normalized", false}, {"special", true}});
    }
    vocab["<unk>"] = tokenize::SPECIAL_TOKENS.size();
    const nlohmann::json doc = {
        {"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}, {"added_tokens", added},
        {"normalizer", nullptr}, {"pre_tokenizer", {{"type", "WhitespaceSplit"}}}, {"post_processor", nullptr},
        {"decoder", nullptr}, {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}}},
    };
    auto made = tokenize::Tokenizer::from_json(doc.dump());
    if (!made) std::abort();  // a fixed document: only a defect of this file gets here
    return std::make_shared<const tokenize::Tokenizer>(std::move(*made));
  }();
  return tokenizer;
}

}  // namespace

core::Result<infer::Prediction> FakePredictor::predict(const tokenize::ModelInput& full,
                                                       const tokenize::ModelInput&) const {
  // The lock makes concurrent predictions run one after another, delay included.
  std::lock_guard lock(turn_);
  // Counted before the delay and the failure check, so failing calls count too.
  calls_.fetch_add(1);
  if (options_.delay) std::this_thread::sleep_for(options_.delay());
  if (options_.fail) return core::Error(core::ErrorKind::Internal, "fake model failed");
  infer::ViewPrediction view;
  view.type_probs = {0.8f, 0.1f, 0.1f};
  view.tactic_probs = options_.tactic_probs;
  // The per-token arrays match the full input's length. The visible input is ignored, and both
  // views of the prediction are the same copy.
  view.evidence_labels.assign(full.input_ids.size(), 0);
  view.evidence_probs.assign(full.input_ids.size(), 0.0f);
  view.injection_token_probs.assign(full.input_ids.size(), 0.0f);
  view.verdict = options_.verdict;
  view.injection = options_.injection;
  return infer::Prediction{view, view};
}

infer::Labels fake_labels() { return {{"legit", "phishing", "bec"}, {"urgency", "fear", "reward"}, {"O", "B-u", "I-u"}}; }

LoadedModel fake_model(FakeModelOptions options) {
  auto bundle = std::make_shared<infer::Bundle>();
  bundle->manifest.bundle_version = options.bundle_version;
  bundle->manifest.model_name = std::string(infer::MODEL_NAME);
  // The contract version is fixed here, whatever the options say.
  bundle->manifest.contract_version = "0.5.0";
  bundle->manifest.thresholds = options.thresholds;
  bundle->labels = fake_labels();
  return LoadedModel{special_token_tokenizer(), std::make_shared<const FakePredictor>(std::move(options)),
                     std::move(bundle)};
}

}  // namespace api
