// Verdict assembly over any message and any model values: the first bytes drive
// per-token labels, probabilities (NaN and infinities included) and character spans,
// the rest is the message. Checks the result's limits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "explain/assemble.h"
#include "features/message_features.h"

namespace {

// This is a cursor over the control bytes. Once they run out, next() returns 0, so every later
// prob() is NaN.
struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t next() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // Only the low four bits pick the special cases: 0 gives NaN, 1 infinity and 2 gives -1. Any
  // other byte b gives b / 255; for example 51 (51 % 16 = 3) gives 0.2.
  float prob() {
    switch (uint8_t b = next(); b % 16) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -1.0f;
      default: return static_cast<float>(b) / 255.0f;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Up to 1024 leading bytes drive the model values and the rest is the message. For inputs of
  // 1024 bytes or fewer, the message is empty.
  const size_t control = std::min<size_t>(size, 1024);
  Bytes b{data, control};
  const std::string_view raw(reinterpret_cast<const char*>(data) + control, size - control);
  const features::MessageFeatures f = features::analyse_message(raw, {});

  tokenize::ModelInput in;
  // Most per-token lists have 512 entries. hidden_spans and evidence_labels are cut by 0 to 7
  // entries, and evidence_probs always has 500, so the assembler meets lists of unequal length.
  in.input_ids.assign(512, 1);
  in.stream_ids.assign(512, 0);
  in.body_spans.assign(512, std::nullopt);
  in.hidden_spans.assign(512 - b.next() % 8, std::nullopt);  // lists may be short
  infer::ViewPrediction full, visible;
  full.evidence_labels.assign(512 - b.next() % 8, 0);
  full.evidence_probs.assign(500, 0.5f);
  full.injection_token_probs.assign(512, 0.0f);
  uint64_t pos = 0;
  // Each token uses up to six control bytes. The span start only moves forward, by 0 to 3, and
  // each span is 0 to 5 long, so empty and overlapping spans occur; stream 5 gets a body span and
  // stream 4 a hidden one.
  for (size_t i = 0; i < 512 && b.n; ++i) {
    const uint8_t kind = b.next();
    in.stream_ids[i] = kind % 7;
    pos += b.next() % 4;
    const uint64_t end = pos + b.next() % 6;
    if (in.stream_ids[i] == 5) in.body_spans[i] = tokenize::CharSpan{pos, end};
    if (in.stream_ids[i] == 4 && i < in.hidden_spans.size()) in.hidden_spans[i] = tokenize::CharSpan{pos, end};
    if (i < full.evidence_labels.size()) full.evidence_labels[i] = b.next() % 20;
    if (i < full.evidence_probs.size()) full.evidence_probs[i] = b.prob();
    full.injection_token_probs[i] = b.prob();
  }
  full.verdict = b.prob();
  visible.verdict = b.prob();
  full.injection = b.prob();
  full.sender = b.prob();
  for (int i = 0; i < 6; ++i) full.type_probs.push_back(b.prob());
  for (int i = 0; i < 9; ++i) full.tactic_probs.push_back(b.prob());
  for (int i = 0; i < 4; ++i) full.url_probs.push_back(b.prob());
  // There are two verdict labels, four tactic names and three evidence tags. Evidence labels run
  // up to 19, beyond this list.
  const infer::Labels labels{{"legit", "phishing"}, {"urgency", "fear", "secrecy", "reward"}, {"O", "B", "I"}};
  explain::VerdictSettings settings;
  // When present, both thresholds come from prob(), so they too can be NaN, infinite or -1.
  if (b.next() % 2) settings.thresholds = infer::Thresholds{b.prob(), b.prob()};

  const explain::ScanResult r = explain::assemble(
      explain::ScanId{}, "h",
      explain::ExplainInput{f, full, visible, in, settings, labels, "fuzz", {}, static_cast<explain::SenderStatus>(b.next() % 3)});
  // Both probability checks are written so that NaN fails them. Any evidence span with start >=
  // end also aborts.
  if (r.reasons.size() > 8 || r.evidence.size() > 20 || r.injection.spans.size() > 10) std::abort();
  if (!(r.verdict.malicious_prob >= 0 && r.verdict.malicious_prob <= 1)) std::abort();
  for (const auto& e : r.evidence)
    if (e.start >= e.end || !(e.score >= 0 && e.score <= 1)) std::abort();
  return 0;
}
