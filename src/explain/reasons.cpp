/*
 * Builds the readable reasons behind a verdict. build_reasons runs fixed checks in a set order:
 * sender list, authentication, sender headers, links, tactics, attachments, then hidden content
 * and model signals. Each hit is pushed with a severity, a code, a sentence and refs into the
 * result ("url:i", "attachment:i", "evidence:k", "sender", "injection"). order_and_limit keeps the
 * list reasons and fills the remaining room up to MAX_REASONS with the most severe others. It then
 * sorts everything by severity, keeping push order among equals.
 */
#include "explain/reasons.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "explain/assemble.h"
#include "explain/char_text.h"

namespace explain {

std::string_view severity_text(Severity s) {
  // Maps the enum's numeric value to its text by position: value 0 reads "info" and 3 reads
  // "high".
  static constexpr std::array<std::string_view, 4> TEXTS = {"info", "low", "medium", "high"};
  return TEXTS[static_cast<size_t>(s)];
}

// i is the link's position in the result's urls: if the third link matches, the ref is "url:2".
std::vector<std::string> url_refs(const std::vector<UrlReport>& urls, const std::function<bool(const UrlReport&)>& test) {
  std::vector<std::string> refs;
  for (size_t i = 0; i < urls.size(); ++i)
    if (test(urls[i])) refs.push_back("url:" + std::to_string(i));
  return refs;
}

// Refs index the feature attachments, which attachment_reports copies into the result in the same
// order.
std::vector<std::string> attachment_refs(const std::vector<features::attachments::AttachmentFeatures>& attachments,
                                         features::attachments::AttachmentFlag flag) {
  std::vector<std::string> refs;
  for (size_t i = 0; i < attachments.size(); ++i)
    if (attachments[i].flags.has(flag)) refs.push_back("attachment:" + std::to_string(i));
  return refs;
}

}  // namespace explain

namespace explain::reasons {
namespace {

using features::attachments::AttachmentFlag;
using mail::AuthResult;

// Display-name and brand texts come from the message; keep the sentence short.
constexpr uint64_t MAX_REASON_TEXT_CHARS = 200;

// Matched as plain substrings after lower-casing, so a word is also found inside longer words,
// e.g. "manager" in "managers".
constexpr std::array<std::string_view, 10> BUSINESS_WORDS = {
    "chief executive", "ceo",     "cfo",              "director",           "president",
    "head of",         "manager", "accounts payable", "finance department", "invoice"};

struct TacticReason {
  std::string_view name, code;
  Severity severity;
  std::string_view text;
};
// Looked up by the tactic names from the bundle's labels; a tactic label absent here produces no
// reason.
constexpr std::array<TacticReason, 9> TACTIC_REASONS = {{
    {"urgency", "TACTIC_URGENCY", Severity::Medium, "Creates artificial time pressure"},
    {"fear", "TACTIC_FEAR", Severity::Medium, "Threatens consequences to pressure you"},
    {"secrecy", "TACTIC_SECRECY", Severity::High, "Asks you to keep this confidential or bypass procedure"},
    {"credential_request", "TACTIC_CREDENTIAL_REQUEST", Severity::High,
     "Asks you to sign in, verify, or provide credentials"},
    {"reward", "TACTIC_REWARD", Severity::Low, "Promises a reward or prize"},
    {"gift_card", "TACTIC_GIFT_CARD", Severity::High, "Asks for gift cards or vouchers"},
    {"authority", "TACTIC_AUTHORITY", Severity::Medium, "Impersonates an authority or executive"},
    {"payment_change", "TACTIC_PAYMENT_CHANGE", Severity::High, "Asks to change payment or banking details"},
    {"curiosity", "TACTIC_CURIOSITY", Severity::Low, "Baits curiosity with vague references"},
}};

struct AttachmentReason {
  AttachmentFlag flag;
  std::string_view code;
  Severity severity;
  std::string_view text;
};
// Gives one reason per flag covering all attachments that carry it, so an attachment with several
// flags adds several reasons.
constexpr std::array<AttachmentReason, 5> ATTACHMENT_REASONS = {{
    {AttachmentFlag::Exec, "ATTACHMENT_EXEC", Severity::High, "Attachment is an executable file"},
    {AttachmentFlag::DoubleExt, "ATTACHMENT_DOUBLE_EXT", Severity::High, "Attachment hides its real file type"},
    {AttachmentFlag::Macro, "ATTACHMENT_MACRO", Severity::Medium, "Attachment can run macros"},
    {AttachmentFlag::Archive, "ATTACHMENT_ARCHIVE", Severity::Low, "Attachment is an archive"},
    {AttachmentFlag::Html, "ATTACHMENT_HTML", Severity::Medium,
     "Attachment is a web page, often used for credential theft"},
}};

// These two codes are exempt from the cut in order_and_limit.
bool is_list_reason(const Reason& r) { return r.code == "ALLOWLISTED_SENDER" || r.code == "BLOCKLISTED_SENDER"; }

bool has_business_word(std::string_view visible_text, std::string_view from_name) {
  // Both texts are fully lower-cased, so "CEO" in either one matches "ceo".
  const std::string text = core::text::to_lower(visible_text);
  const std::string name = core::text::to_lower(from_name);
  for (std::string_view w : BUSINESS_WORDS)
    if (text.find(w) != std::string::npos || name.find(w) != std::string::npos) return true;
  return false;
}

std::vector<std::string> sender_ref() { return {"sender"}; }
std::vector<std::string> injection_ref() { return {"injection"}; }

}  // namespace

void push_reason(std::vector<RankedReason>& out, std::string code, Severity severity, std::string text,
                 std::vector<std::string> refs) {
  // Stores the severity enum beside the reason so that sorting compares ranks rather than texts.
  out.push_back({severity, Reason{std::move(code), std::string(severity_text(severity)), std::move(text), std::move(refs)}});
}

void push_url_reason(std::vector<RankedReason>& out, const std::vector<UrlReport>& urls, UrlReportFlag flag,
                     std::string code, Severity severity, std::string text) {
  // Adds nothing when no link has the flag; otherwise all links that have it share one reason.
  auto refs = url_refs(urls, [flag](const UrlReport& u) { return u.flags.has(flag); });
  if (!refs.empty()) push_reason(out, std::move(code), severity, std::move(text), std::move(refs));
}

// Example, taking MAX_REASONS as 8 for illustration: 1 list reason and 10 others leave room for 7.
// The others are sorted and cut to 7, then all 8 are sorted again. With list reasons already
// filling the limit, room is 0 and only they remain.
std::vector<Reason> order_and_limit(std::vector<RankedReason> pushed) {
  std::vector<RankedReason> kept, others;
  for (auto& r : pushed) (is_list_reason(r.reason) ? kept : others).push_back(std::move(r));
  auto by_severity = [](const RankedReason& a, const RankedReason& b) { return a.severity > b.severity; };
  // A stable sort keeps push order among equal severities, so earlier checks win ties for the
  // remaining room.
  std::stable_sort(others.begin(), others.end(), by_severity);
  const size_t room = kept.size() >= MAX_REASONS ? 0 : MAX_REASONS - kept.size();
  if (others.size() > room) others.resize(room);
  for (auto& r : others) kept.push_back(std::move(r));
  // The second sort places the list reasons among their severity peers: a blocklist reason (High)
  // joins the high ones, and an allowlist reason (Info) goes to the end.
  std::stable_sort(kept.begin(), kept.end(), by_severity);
  std::vector<Reason> out;
  out.reserve(kept.size());
  for (auto& r : kept) out.push_back(std::move(r.reason));
  return out;
}

std::vector<Reason> build_reasons(const ReasonContext& c) {
  std::vector<RankedReason> out;
  const auto& headers = c.message_features.headers;
  auto flag_set = [&c](size_t n) { return features::flag_set(c.features, n); };

  // The status is the effective one from assemble, so a sender who failed authentication gets no
  // allowlist reason.
  if (c.sender_status == SenderStatus::Allowed)
    push_reason(out, "ALLOWLISTED_SENDER", Severity::Info, "You marked this sender as safe", sender_ref());
  if (c.sender_status == SenderStatus::Blocked)
    push_reason(out, "BLOCKLISTED_SENDER", Severity::High, "You blocked this sender", sender_ref());

  // The missing-authentication reason comes only when nothing failed and none of the three checks
  // passed; a single pass suppresses it.
  if (features::authentication_failed(headers))
    push_reason(out, "SENDER_AUTH_FAIL", Severity::High, "Sender authentication failed (SPF/DKIM/DMARC)", sender_ref());
  else if (headers.spf != AuthResult::pass && headers.dkim != AuthResult::pass && headers.dmarc != AuthResult::pass)
    push_reason(out, "SENDER_AUTH_MISSING", Severity::Low, "Sender could not be authenticated", sender_ref());

  if (flag_set(features::feature::reply_to_differs))
    push_reason(out, "REPLY_TO_MISMATCH", Severity::Medium, "Replies go to a different domain than the sender",
                sender_ref());
  if (flag_set(features::feature::return_path_differs))
    push_reason(out, "RETURN_PATH_MISMATCH", Severity::Low, "Message was sent on behalf of a different domain",
                sender_ref());
  // This is the brand match that sender_report found for the From domain.
  if (c.sender_lookalike_target)
    push_reason(out, "SENDER_LOOKALIKE_BRAND", Severity::High, "Sender domain imitates " + *c.sender_lookalike_target,
                sender_ref());
  // The display name and domain come from the message, so the sentence is cut to 200 scalars.
  if (flag_set(features::feature::from_name_brand_lookalike))
    push_reason(out, "SENDER_NAME_IMPERSONATION", Severity::High,
                truncate_chars("Display name claims " + headers.from_name + " but the address is " + headers.from_domain,
                               MAX_REASON_TEXT_CHARS),
                sender_ref());
  if (flag_set(features::feature::first_contact))
    push_reason(out, "SENDER_FIRST_CONTACT", Severity::Info, "First message from this sender", sender_ref());
  if (flag_set(features::feature::name_seen_other_domain))
    push_reason(out, "SENDER_NAME_SEEN_OTHER_DOMAIN", Severity::Medium,
                "This display name previously came from a different domain", sender_ref());
  // Needs both the freemail flag and a business word in the visible text or the display name.
  if (flag_set(features::feature::from_domain_freemail) &&
      has_business_word(c.message_features.visible_text, headers.from_name))
    push_reason(out, "SENDER_FREEMAIL_BUSINESS_CLAIM", Severity::Medium,
                "Claims to be a company but sent from a free email provider", sender_ref());

  // Returns a predicate for one lookalike kind, reused both to collect refs and to find the first
  // match.
  auto imitates = [](LookalikeKind kind) {
    return [kind](const UrlReport& u) { return u.lookalike && u.lookalike->kind == kind; };
  };
  auto brand_refs = url_refs(c.urls, imitates(LookalikeKind::Brand));
  if (!brand_refs.empty()) {
    // The search cannot miss because brand_refs is non-empty. The sentence names only the first
    // imitating link, while the refs list all of them.
    const auto& first = *std::find_if(c.urls.begin(), c.urls.end(), imitates(LookalikeKind::Brand));
    push_reason(out, "URL_LOOKALIKE_BRAND", Severity::High,
                truncate_chars("Link imitates " + first.lookalike->target + ": " + first.host, MAX_REASON_TEXT_CHARS),
                std::move(brand_refs));
  }
  auto sender_refs = url_refs(c.urls, imitates(LookalikeKind::Sender));
  if (!sender_refs.empty())
    push_reason(out, "URL_LOOKALIKE_SENDER", Severity::High, "Link imitates the sender's domain", std::move(sender_refs));
  push_url_reason(out, c.urls, UrlReportFlag::DisplayMismatch, "URL_DISPLAY_MISMATCH", Severity::High,
                  "Link text shows one address but points to another");
  push_url_reason(out, c.urls, UrlReportFlag::IpHost, "URL_IP_HOST", Severity::Medium,
                  "Link points to a raw IP address");
  push_url_reason(out, c.urls, UrlReportFlag::Shortener, "URL_SHORTENER", Severity::Low,
                  "Link uses a URL shortener that hides the destination");
  push_url_reason(out, c.urls, UrlReportFlag::Punycode, "URL_PUNYCODE", Severity::Medium,
                  "Link uses international characters that can disguise the domain");
  push_url_reason(out, c.urls, UrlReportFlag::RiskyTld, "URL_RISKY_TLD", Severity::Low,
                  "Link uses a domain extension often abused in attacks");
  // DiffersFromSender is never set when the sender's domain is unknown, so that case yields no
  // credential-page reason.
  auto credential_refs =
      url_refs(c.urls, [](const UrlReport& u) {
        return u.risk >= CREDENTIAL_PAGE_MIN_RISK && u.flags.has(UrlReportFlag::DiffersFromSender);
      });
  if (!credential_refs.empty())
    push_reason(out, "URL_CREDENTIAL_PAGE", Severity::High, "Link likely leads to a login page unrelated to the sender",
                std::move(credential_refs));

  // Tactic probabilities are paired with names by index, up to the shorter list.
  const size_t tactic_count = std::min(c.full.tactic_probs.size(), c.labels.tactics.size());
  for (size_t i = 0; i < tactic_count; ++i) {
    // Not "at least 0.5": a NaN probability counts as well.
    if (c.full.tactic_probs[i] < TACTIC_MIN_PROB) continue;
    const std::string& name = c.labels.tactics[i];
    auto known = std::find_if(TACTIC_REASONS.begin(), TACTIC_REASONS.end(),
                              [&name](const TacticReason& t) { return t.name == name; });
    if (known == TACTIC_REASONS.end()) continue;
    std::vector<std::string> refs;
    // Refs point at evidence spans tagged with the same tactic name, by their position in the
    // result.
    for (size_t k = 0; k < c.evidence.size(); ++k)
      if (c.evidence[k].tactic == name) refs.push_back("evidence:" + std::to_string(k));
    // A tactic with no matching evidence still gets its reason, with empty refs.
    push_reason(out, std::string(known->code), known->severity, std::string(known->text), std::move(refs));
  }

  for (const auto& a : ATTACHMENT_REASONS) {
    auto refs = attachment_refs(c.message_features.attachments, a.flag);
    if (!refs.empty()) push_reason(out, std::string(a.code), a.severity, std::string(a.text), std::move(refs));
  }

  // Either enough hidden scalars or a high enough hidden ratio triggers the reason.
  if (core::text::scalar_count(c.message_features.hidden_text) >= HIDDEN_TEXT_MIN_CHARS ||
      features::feature_at_least(c.features, features::feature::hidden_ratio, HIDDEN_TEXT_MIN_RATIO))
    push_reason(out, "HIDDEN_TEXT", Severity::Medium, "Contains text hidden from view", injection_ref());
  // A NaN injection probability fails this comparison and adds no reason.
  if (static_cast<double>(c.full.injection) >= c.settings.injection_threshold)
    push_reason(out, "AI_INJECTION", Severity::High, "Contains instructions aimed at AI assistants", injection_ref());
  if (static_cast<double>(c.views_diverge) >= c.settings.divergence_threshold)
    push_reason(out, "VIEWS_DIVERGE", Severity::Medium, "Hidden content changes how this email reads", injection_ref());
  if (features::feature_at_least(c.features, features::feature::confusable_token_ratio, CONFUSABLE_MIN_RATIO))
    push_reason(out, "CONFUSABLE_CHARS", Severity::Medium, "Uses look-alike characters to disguise words", {});
  if (flag_set(features::feature::html_only_image))
    push_reason(out, "IMAGE_ONLY", Severity::Low, "Message is mostly an image with little text", {});
  // Uses the same inclusive low band as confidence_band, so this reason appears exactly when the
  // confidence is "low".
  if (c.score >= CONFIDENCE_LOW_FROM && c.score <= CONFIDENCE_LOW_TO)
    push_reason(out, "MODEL_LOW_CONFIDENCE", Severity::Info, "Model confidence is low for this message", {});

  // Everything pushed above goes through one ordering and cut.
  return order_and_limit(std::move(out));
}

}  // namespace explain::reasons
