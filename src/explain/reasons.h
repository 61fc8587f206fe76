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

enum class Severity : uint8_t { Info = 0, Low = 1, Medium = 2, High = 3 };
std::string_view severity_text(Severity s);

// "url:N" for every report that passes `test`, in list order.
std::vector<std::string> url_refs(const std::vector<UrlReport>& urls, const std::function<bool(const UrlReport&)>& test);
// "attachment:N" for every attachment whose flag (a member of AttachmentFlags) is set.
std::vector<std::string> attachment_refs(const std::vector<features::attachments::AttachmentFeatures>& attachments,
                                         bool features::attachments::AttachmentFlags::*flag);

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
void push_url_reason(std::vector<RankedReason>& out, const std::vector<UrlReport>& urls, std::string_view flag,
                     std::string code, Severity severity, std::string text);

// Keeps every sender-list reason and the most severe others, at most MAX_REASONS,
// ordered by severity with ties in push order and list reasons first.
std::vector<Reason> order_and_limit(std::vector<RankedReason> pushed);

std::vector<Reason> build_reasons(const ReasonContext& context);

}  // namespace explain::reasons
