// Evidence and injection spans: per-token model values grouped into character
// ranges of the visible or hidden text.
#include <algorithm>
#include <optional>

#include "explain/assemble.h"
#include "explain/char_text.h"

namespace explain {
namespace {

constexpr int64_t HIDDEN_STREAM = tokenize::SECTION_HIDDEN;
constexpr int64_t BODY_STREAM = tokenize::SECTION_BODY;
// A token belongs to an injection span from this probability up.
constexpr float INJECTION_TOKEN_MIN_PROB = 0.5f;

struct TokenSpan {
  int64_t stream;
  uint64_t start;
  uint64_t end;
};

// The stream and character range of token i, for body and hidden-section tokens that have one.
std::optional<TokenSpan> token_span(const tokenize::ModelInput& in, size_t i) {
  if (i >= in.stream_ids.size()) return std::nullopt;
  const int64_t stream = in.stream_ids[i];
  const auto* spans = stream == BODY_STREAM ? &in.body_spans : stream == HIDDEN_STREAM ? &in.hidden_spans : nullptr;
  if (!spans || i >= spans->size() || !(*spans)[i]) return std::nullopt;
  return TokenSpan{stream, (*spans)[i]->first, (*spans)[i]->second};
}

size_t token_count(const tokenize::ModelInput& in) { return in.input_ids.size(); }

// Whether token i (at `span`) continues `run`: same stream, the next position, and no
// gap of more than one character.
bool continues(const TokenRun& run, const TokenSpan& span, size_t i) {
  return run.stream == span.stream && run.last_token + 1 == i && span.start <= run.end + 1;
}

void join(TokenRun& run, const TokenSpan& span, size_t i, float prob) {
  run.end = std::max(run.end, span.end);
  run.start = std::min(run.start, span.start);
  run.last_token = i;
  run.probs.push_back(prob);
}

TokenRun open_run(const TokenSpan& span, size_t i, float prob, uint32_t tactic) {
  return TokenRun{{prob}, span.stream, span.start, span.end, i, i, tactic};
}

std::string_view stream_name(int64_t stream) { return stream == HIDDEN_STREAM ? "hidden" : "body"; }

// Decodes each stream's text at most once, for the excerpts of the kept spans.
class Excerpts {
 public:
  explicit Excerpts(const features::MessageFeatures& f) : f_(f) {}
  std::string get(std::string_view stream, uint64_t start, uint64_t end) {
    auto& text = stream == "hidden" ? hidden_ : body_;
    if (!text) text.emplace(stream == "hidden" ? f_.hidden_text : f_.visible_text);
    return text->excerpt(start, end);
  }

 private:
  const features::MessageFeatures& f_;
  std::optional<CharText> body_, hidden_;
};

}  // namespace

std::vector<EvidenceSpan> evidence_spans(const ExplainInput& input) {
  const auto& labels = input.full.evidence_labels;
  const auto& probs = input.full.evidence_probs;
  const auto& in = input.full_input;
  auto prob_at = [&probs](size_t i) { return i < probs.size() ? probs[i] : 0.0f; };

  std::vector<TokenRun> runs;
  for (size_t i = 0; i < token_count(in); ++i) {
    if (i >= labels.size() || labels[i] == 0) continue;
    auto span = token_span(in, i);
    if (!span) continue;
    const uint32_t tactic = (labels[i] - 1) / 2;
    if (!runs.empty() && runs.back().tactic == tactic && continues(runs.back(), *span, i))
      join(runs.back(), *span, i, prob_at(i));
    else
      runs.push_back(open_run(*span, i, prob_at(i), tactic));
  }

  // Odd labels begin a span and even labels continue one, so a run may hold several.
  std::vector<TokenRun> items;
  for (const auto& run : runs) {
    for (size_t j = run.first_token; j <= run.last_token; ++j) {
      const TokenSpan span = *token_span(in, j);
      if (j == run.first_token || labels[j] % 2 == 1) {
        items.push_back(open_run(span, j, prob_at(j), run.tactic));
      } else {
        items.back().end = std::max(items.back().end, span.end);
        items.back().last_token = j;
        items.back().probs.push_back(prob_at(j));
      }
    }
  }

  std::vector<EvidenceSpan> spans;
  for (const auto& item : items) {
    if (item.start >= item.end) continue;
    float sum = 0;
    for (float p : item.probs) sum += p;
    EvidenceSpan s;
    s.stream = stream_name(item.stream);
    s.start = item.start;
    s.end = item.end;
    s.tactic = item.tactic < input.labels.tactics.size() ? input.labels.tactics[item.tactic] : "curiosity";
    // NaN would break the ordering below; it counts as no evidence.
    s.score = clamp_prob(sum / static_cast<float>(item.probs.size()));
    spans.push_back(std::move(s));
  }
  std::stable_sort(spans.begin(), spans.end(), [](const EvidenceSpan& a, const EvidenceSpan& b) { return a.score > b.score; });
  if (spans.size() > MAX_EVIDENCE_SPANS) spans.resize(MAX_EVIDENCE_SPANS);
  Excerpts excerpts(input.message_features);
  for (auto& s : spans) s.text = excerpts.get(s.stream, s.start, s.end);
  return spans;
}

std::vector<InjectionSpan> injection_spans(const ExplainInput& input) {
  const auto& probs = input.full.injection_token_probs;
  const auto& in = input.full_input;
  std::vector<TokenRun> runs;
  for (size_t i = 0; i < token_count(in); ++i) {
    if (i >= probs.size() || !(probs[i] >= INJECTION_TOKEN_MIN_PROB)) continue;
    auto span = token_span(in, i);
    if (!span) continue;
    if (!runs.empty() && continues(runs.back(), *span, i))
      join(runs.back(), *span, i, probs[i]);
    else
      runs.push_back(open_run(*span, i, probs[i], 0));
  }
  std::vector<InjectionSpan> spans;
  for (const auto& run : runs) {
    if (run.start >= run.end) continue;
    spans.push_back(InjectionSpan{std::string(stream_name(run.stream)), run.start, run.end, {}});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const InjectionSpan& a, const InjectionSpan& b) {
    const bool ah = a.stream == "hidden", bh = b.stream == "hidden";
    if (ah != bh) return ah;
    return a.start < b.start;
  });
  if (spans.size() > MAX_INJECTION_SPANS) spans.resize(MAX_INJECTION_SPANS);
  Excerpts excerpts(input.message_features);
  for (auto& s : spans) s.text = excerpts.get(s.stream, s.start, s.end);
  return spans;
}

}  // namespace explain
