#pragma once
// The last step of a scan: the calibrated predictions of both views, the policy's
// thresholds, the sender-list decision and the message's features become one
// ScanResult. Pure and total: missing model outputs give defaults, never errors.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "explain/scan_result.h"
#include "mail/message.h"

namespace explain {

inline constexpr size_t MAX_EVIDENCE_SPANS = 20;
inline constexpr size_t MAX_INJECTION_SPANS = 10;
inline constexpr uint64_t HIDDEN_EXCERPT_CHARS = 500;

// A link more than this many labels below its registrable domain is flagged deep.
inline constexpr uint32_t DEEP_SUBDOMAIN_DEPTH = 2;

// An attachment's risk: its most dangerous flag's, else the base value.
inline constexpr float ATTACHMENT_RISK_BASE = 0.1f;
inline constexpr float ATTACHMENT_RISK_ARCHIVE = 0.3f;
inline constexpr float ATTACHMENT_RISK_ACTIVE = 0.6f;  // macros, web pages
inline constexpr float ATTACHMENT_RISK_EXEC = 0.9f;    // executables, double extensions

inline constexpr float CONFIDENCE_HIGH_BELOW = 0.1f;
inline constexpr float CONFIDENCE_HIGH_ABOVE = 0.9f;
inline constexpr float CONFIDENCE_LOW_FROM = 0.4f;
inline constexpr float CONFIDENCE_LOW_TO = 0.6f;

// 64 lower-case hex digits: the SHA-256 of the trimmed, lower-cased Message-ID, or
// of the raw bytes when the message has none.
std::string message_hash(const mail::ParsedMessage& message, std::string_view raw);

// A fresh random version-4 identifier.
ScanId new_scan_id();
// 8-4-4-4-12 lower-case hex digits.
std::string scan_id_text(const ScanId& id);

// Probabilities made safe: NaN and infinities become 0, the rest is limited to [0, 1].
float clamp_prob(float p);

// The sender-list decision the verdict uses: an allowed sender whose message failed
// SPF, DKIM or DMARC counts as not listed.
SenderStatus effective_sender_status(SenderStatus status, const features::HeaderSummary& headers);

// "safe", "suspicious" or "dangerous" for a score under the thresholds and the list decision.
std::string verdict_label(float score, const VerdictSettings& settings, SenderStatus status);
// "high" below CONFIDENCE_HIGH_BELOW or above CONFIDENCE_HIGH_ABOVE, "low" from
// CONFIDENCE_LOW_FROM to CONFIDENCE_LOW_TO, "medium" otherwise.
std::string confidence_band(float score);

// Consecutive tokens of one stream (and tactic) whose character spans touch.
struct TokenRun {
  std::vector<float> probs;
  int64_t stream = 0;  // 4 hidden, 5 body
  uint64_t start = 0;
  uint64_t end = 0;
  size_t first_token = 0;
  size_t last_token = 0;
  uint32_t tactic = 0;
};

// The evidence spans of the full view's per-token labels, highest score first, at most 20.
std::vector<EvidenceSpan> evidence_spans(const ExplainInput& input);
// Injection spans of the per-token injection probabilities, hidden ones first, at most 10.
std::vector<InjectionSpan> injection_spans(const ExplainInput& input);

ScanResult assemble(const ScanId& scan_id, std::string message_hash, const ExplainInput& input);

}  // namespace explain
