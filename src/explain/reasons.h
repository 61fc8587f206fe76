#pragma once
// The reasons of a scan result: codes, severities, user texts and references to the
// parts of the result that back them. At most MAX_REASONS, most severe first.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "explain/scan_result.h"

namespace explain {

inline constexpr size_t MAX_REASONS = 8;

// HIDDEN_TEXT: this many characters of hidden text, or this share of all text.
inline constexpr uint64_t HIDDEN_TEXT_MIN_CHARS = 80;
inline constexpr float HIDDEN_TEXT_MIN_RATIO = 0.2f;
// CONFUSABLE_CHARS: this share of the visible words mixes look-alike characters.
inline constexpr float CONFUSABLE_MIN_RATIO = 0.05f;
// URL_CREDENTIAL_PAGE: a link this risky to a domain other than the sender's.
inline constexpr float CREDENTIAL_PAGE_MIN_RISK = 0.7f;
// A tactic counts from this probability up.
inline constexpr float TACTIC_MIN_PROB = 0.5f;

enum class Severity : uint8_t { Info = 0, Low = 1, Medium = 2, High = 3 };
std::string_view severity_text(Severity s);

// "url:N" for every report that passes `test`, in list order.
std::vector<std::string> url_refs(const std::vector<UrlReport>& urls, const std::function<bool(const UrlReport&)>& test);
// "attachment:N" for every attachment with `flag`.
std::vector<std::string> attachment_refs(const std::vector<features::attachments::AttachmentFeatures>& attachments,
                                         features::attachments::AttachmentFlag flag);

}  // namespace explain

namespace explain::reasons {

struct ReasonContext {
  const features::MessageFeatures& message_features;
  // The feature vector as read by the rules; a rule on feature N needs more than N values.
  std::span<const float> features;
  const infer::ViewPrediction& full;
  const VerdictSettings& settings;
  const infer::Labels& labels;
  const std::vector<UrlReport>& urls;
  const std::vector<EvidenceSpan>& evidence;  // sorted and cut
  std::optional<std::string> sender_lookalike_target;
  float score = 0;
  float views_diverge = 0;
  SenderStatus sender_status = SenderStatus::None;  // after the authentication rule
};

// A reason with its severity kept as a rank until the final ordering.
struct RankedReason {
  Severity severity;
  Reason reason;
};

void push_reason(std::vector<RankedReason>& out, std::string code, Severity severity, std::string text,
                 std::vector<std::string> refs);
// Pushes the reason with the reports whose flags hold `flag`, when there is one.
void push_url_reason(std::vector<RankedReason>& out, const std::vector<UrlReport>& urls, UrlReportFlag flag,
                     std::string code, Severity severity, std::string text);

// Keeps every sender-list reason and the most severe others, at most MAX_REASONS,
// ordered by severity with ties in push order and list reasons first.
std::vector<Reason> order_and_limit(std::vector<RankedReason> pushed);

std::vector<Reason> build_reasons(const ReasonContext& context);

}  // namespace explain::reasons
