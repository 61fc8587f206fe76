/*
 * Scan holds every input that assemble needs, with defaults: SPF, DKIM and DMARC passing, a sender
 * domain, all-zero features, and 512-slot token and prediction arrays. Tests change fields and
 * then call run(). body_token and hidden_token assign one token slot to a section with a character
 * span. score sets the verdicts of both views.
 */
#pragma once
// A small scan input that tests adjust field by field.
#include <limits>
#include <string>

#include "explain/assemble.h"

namespace explain::testing {

// A quiet NaN for tests that put a non-number into a probability.
inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

struct Scan {
  features::MessageFeatures features;
  infer::ViewPrediction full;
  infer::ViewPrediction visible;
  tokenize::ModelInput input;
  VerdictSettings settings;
  // Tests index tactic_probs by position in the second list, so their values line up with these
  // names.
  infer::Labels labels{{"legit", "phishing", "bec"}, {"urgency", "fear", "reward"}, {"O", "B-u", "I-u"}};
  SenderStatus status = SenderStatus::None;

  // All seven per-token arrays get 512 entries, and any index passed to body_token or hidden_token
  // must be below 512.
  Scan() {
    features.headers.spf = mail::AuthResult::pass;
    features.headers.dkim = mail::AuthResult::pass;
    features.headers.dmarc = mail::AuthResult::pass;
    features.headers.from_domain = "example.org";
    features.features.fill(0.0f);
    input.input_ids.assign(512, 0);
    input.stream_ids.assign(512, 0);
    input.body_spans.assign(512, std::nullopt);
    input.hidden_spans.assign(512, std::nullopt);
    full.evidence_labels.assign(512, 0);
    full.evidence_probs.assign(512, 0.0f);
    full.injection_token_probs.assign(512, 0.0f);
  }

  void body_token(size_t i, uint64_t start, uint64_t end) {
    input.stream_ids[i] = tokenize::SECTION_BODY;
    input.body_spans[i] = tokenize::CharSpan{start, end};
  }
  void hidden_token(size_t i, uint64_t start, uint64_t end) {
    input.stream_ids[i] = tokenize::SECTION_HIDDEN;
    input.hidden_spans[i] = tokenize::CharSpan{start, end};
  }
  void score(float full_verdict, float visible_verdict) {
    full.verdict = full_verdict;
    visible.verdict = visible_verdict;
  }

  ExplainInput explain_input() const {
    // The fixed run id "test-1" and timings {1, 2, 3, 6} keep results comparable across tests.
    return ExplainInput{features, full, visible, input, settings, labels, "test-1", ScanTiming{1, 2, 3, 6}, status};
  }
  // A default ScanId and the literal hash "hash" mean that results depend only on the fields
  // above.
  ScanResult run() const { return assemble(ScanId{}, "hash", explain_input()); }
};

}  // namespace explain::testing
