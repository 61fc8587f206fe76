/*
 * Turns one scan's inputs into the ScanResult handed back to callers. assemble is the entry point.
 * It makes the sender decision effective and takes the higher of the two views' clamped verdicts
 * as the score. It then fills each section through the helpers in the anonymous namespace (type,
 * links, sender, attachments) and through evidence_spans and injection_spans. The reasons are
 * built last, because build_reasons reads the link reports, evidence spans and sender lookalike
 * already placed in the result. Every model probability copied out passes through clamp_prob, so
 * NaN or out-of-range outputs never reach the result.
 */
#include "explain/assemble.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/encoding.h"
#include "core/random.h"
#include "core/text.h"
#include "explain/char_text.h"
#include "explain/reasons.h"
#include "features/domain.h"
#include "features/lookalike.h"

namespace explain {
namespace {

using features::attachments::AttachmentFlag;
using features::url::UrlFlag;

// How the link flags of feature extraction show in the result.
constexpr std::pair<UrlFlag, UrlReportFlag> URL_FLAG_REPORTS[] = {
    {UrlFlag::HostIsIp, UrlReportFlag::IpHost},
    {UrlFlag::HostIsPunycode, UrlReportFlag::Punycode},
    {UrlFlag::IsShortener, UrlReportFlag::Shortener},
    {UrlFlag::DisplayHrefMismatch, UrlReportFlag::DisplayMismatch},
    {UrlFlag::HasAtInAuthority, UrlReportFlag::AtInAuthority},
    {UrlFlag::TldRisk, UrlReportFlag::RiskyTld},
};

// Picks the most probable type with a linear scan. The comparison is strict, so ties keep the
// earlier index: probabilities {0.2, 0.7, 0.7} give index 1. Starting from negative infinity means
// a NaN entry never wins, and an empty or all-NaN vector leaves the choice at index 0.
TypeReport type_report(const infer::ViewPrediction& full, const infer::Labels& labels) {
  size_t best = 0;
  float best_p = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < full.type_probs.size(); ++i) {
    if (full.type_probs[i] > best_p) {
      best_p = full.type_probs[i];
      best = i;
    }
  }
  TypeReport t;
  // When the model gives more types than there are labels, the winning index may have no name, and
  // the label then reads "legit".
  t.label = best < labels.types.size() ? labels.types[best] : "legit";
  // Only indices that both sides cover get a probability entry: 5 probabilities and 4 labels give
  // 4 entries, each clamped.
  const size_t n = std::min(full.type_probs.size(), labels.types.size());
  for (size_t i = 0; i < n; ++i) t.probs[labels.types[i]] = clamp_prob(full.type_probs[i]);
  return t;
}

// Builds one report per extracted link, in link order. Index k here therefore matches the k-th
// model link probability and the "url:k" refs built by the reasons.
std::vector<UrlReport> url_reports(const ExplainInput& input, const features::data::FeatureData& data) {
  const auto& headers = input.message_features.headers;
  // An unresolvable sender domain gives an empty string, which turns off the DiffersFromSender
  // test for every link.
  const std::string sender_domain = features::data::registrable_domain(data, headers.from_domain).value_or("");
  const std::string sender_label = features::registrable_label_of(headers.from_domain, data);
  const auto& probs = input.full.url_probs;

  std::vector<UrlReport> out;
  out.reserve(input.message_features.urls.size());
  for (size_t k = 0; k < input.message_features.urls.size(); ++k) {
    const auto& u = input.message_features.urls[k];
    UrlReport r;
    r.href = u.href;
    r.display_text = u.display_text;
    r.host = u.host;
    r.registrable_domain = u.registrable_domain;
    // Each mapped flag is set true or false from the feature flags, so these six report flags
    // mirror extraction exactly.
    for (const auto& [from, to] : URL_FLAG_REPORTS) r.flags.set(to, u.flags.has(from));
    // The depth comparison is strict: with a limit of 2, a depth of 3 is flagged deep and a depth
    // of 2 is not.
    r.flags.set(UrlReportFlag::DeepSubdomain, u.subdomain_depth > DEEP_SUBDOMAIN_DEPTH);
    r.flags.set(UrlReportFlag::DiffersFromSender,
                !sender_domain.empty() && !u.registrable_domain.empty() &&
                    !features::data::aligned_with_sender(data, u.registrable_domain, sender_domain));
    // Links beyond the end of the model's probability vector get risk 0 rather than an error.
    r.risk = k < probs.size() ? clamp_prob(probs[k]) : 0.0f;
    // A brand lookalike takes precedence, and a sender lookalike is reported only when there is no
    // brand match. A negative value counts as no match. Both kinds carry the same diff positions.
    if (u.brand_lookalike >= 0)
      r.lookalike = UrlLookalike{u.brand_lookalike_target, LookalikeKind::Brand, u.lookalike_diff_positions};
    else if (u.sender_lookalike >= 0)
      r.lookalike = UrlLookalike{sender_label, LookalikeKind::Sender, u.lookalike_diff_positions};
    out.push_back(std::move(r));
  }
  return out;
}

// Copies the header facts and two feature flags. The spoof probability is the full view's sender
// output, clamped.
SenderReport sender_report(const ExplainInput& input, const features::data::FeatureData& data) {
  const auto& h = input.message_features.headers;
  const auto& f = input.message_features.features;
  SenderReport s;
  s.display_name = h.from_name;
  s.from_domain = h.from_domain;
  s.reply_to_domain = h.reply_to_domain;
  s.return_path_domain = h.return_path_domain;
  s.spf = h.spf;
  s.dkim = h.dkim;
  s.dmarc = h.dmarc;
  s.first_contact = features::flag_set(f, features::feature::first_contact);
  s.name_seen_other_domain = features::flag_set(f, features::feature::name_seen_other_domain);
  s.spoof_prob = clamp_prob(input.full.sender);
  const std::string label = features::registrable_label_of(h.from_domain, data);
  // Checks the sender's own domain label against brands, separately from the link checks. An empty
  // label skips the lookup.
  if (!label.empty())
    if (auto match = features::lookalike::brand_lookalike(label, data))
      s.lookalike = SenderLookalike{match->target, match->diff_positions};
  return s;
}

// The flag checks run in rising order of risk, and each later match overwrites the earlier one, so
// the result is the risk of the most dangerous flag. An archive with a macro gets 0.6. An
// executable or a double extension gets 0.9 whatever other flags it has.
std::vector<AttachmentReport> attachment_reports(const ExplainInput& input) {
  std::vector<AttachmentReport> out;
  for (const auto& a : input.message_features.attachments) {
    AttachmentReport r;
    r.filename = a.filename;
    r.mime = a.mime;
    r.size = a.size;
    r.flags = a.flags;
    r.risk = ATTACHMENT_RISK_BASE;
    if (a.flags.has(AttachmentFlag::Archive)) r.risk = ATTACHMENT_RISK_ARCHIVE;
    if (a.flags.has(AttachmentFlag::Macro) || a.flags.has(AttachmentFlag::Html)) r.risk = ATTACHMENT_RISK_ACTIVE;
    if (a.flags.has(AttachmentFlag::DoubleExt) || a.flags.has(AttachmentFlag::Exec)) r.risk = ATTACHMENT_RISK_EXEC;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

float clamp_prob(float p) {
  // Checked before the clamp, because std::clamp returns a NaN input unchanged.
  if (!std::isfinite(p)) return 0.0f;
  return std::clamp(p, 0.0f, 1.0f);
}

// The Message-ID is decoded with invalid bytes replaced, trimmed of White_Space, fully lower-cased
// and re-encoded. " <A@x> " and "<a@x>" therefore hash the same.
std::string message_hash(const mail::ParsedMessage& message, std::string_view raw) {
  // White_Space only: U+2800 is part of an identifier here, not padding.
  const std::u32string id(core::text::trim_white_space(core::text::decode_utf8(message.message_id)));
  const std::string key = core::text::to_lower(core::text::to_utf8(id));
  // An ID that is empty after trimming falls back to hashing the raw message bytes, so a message
  // without an ID still gets a hash of its content.
  return core::sha256_hex(key.empty() ? raw : std::string_view(key));
}

// Takes 16 random bytes and then forces the bits of a version-4 UUID.
ScanId new_scan_id() {
  const std::string bytes = core::random_bytes(16);
  ScanId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  // Puts 4 in the high nibble of byte 6: a random 0xA7 becomes 0x47. The next line sets the top
  // two bits of byte 8 to 10: 0xF2 becomes 0xB2.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string scan_id_text(const ScanId& id) {
  // The 32 hex digits are cut at offsets 8, 12, 16 and 20, and the last piece takes the remaining
  // 12.
  const std::string hex = core::hex_lower(id.data(), id.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

SenderStatus effective_sender_status(SenderStatus status, const features::HeaderSummary& h) {
  // Only Allowed is downgraded. Blocked and None pass unchanged, so failed authentication never
  // lifts a block.
  return status == SenderStatus::Allowed && features::authentication_failed(h) ? SenderStatus::None : status;
}

std::string verdict_label(float score, const VerdictSettings& settings, SenderStatus status) {
  // With no thresholds in the settings, the default thresholds apply. Example with thresholds 0.5
  // and 0.8: a score of 0.85 is "dangerous", or "suspicious" for an allowed sender. A score of 0.6
  // is "suspicious" even for an allowed sender. A score of 0.3 is "safe". A blocked sender is
  // "dangerous" at any score.
  const infer::Thresholds t = settings.thresholds.value_or(infer::DEFAULT_THRESHOLDS);
  const float suspicious = static_cast<float>(t.suspicious);
  const float dangerous = static_cast<float>(t.dangerous);
  if (status == SenderStatus::Blocked) return "dangerous";
  if (score >= dangerous) return status == SenderStatus::Allowed ? "suspicious" : "dangerous";
  return score >= suspicious ? "suspicious" : "safe";
}

std::string confidence_band(float score) {
  if (score < CONFIDENCE_HIGH_BELOW || score > CONFIDENCE_HIGH_ABOVE) return "high";
  if (score >= CONFIDENCE_LOW_FROM && score <= CONFIDENCE_LOW_TO) return "low";
  return "medium";
}

ScanResult assemble(const ScanId& scan_id, std::string hash, const ExplainInput& input) {
  const auto& data = features::data::get();
  const SenderStatus status = effective_sender_status(input.sender_status, input.message_features.headers);
  const float full_verdict = clamp_prob(input.full.verdict);
  const float visible_verdict = clamp_prob(input.visible.verdict);
  // Either view alone can raise the score and the label built from it.
  const float score = std::max(full_verdict, visible_verdict);

  ScanResult r;
  r.schema_version = std::string(SCHEMA_VERSION);
  r.scan_id = scan_id_text(scan_id);
  r.message_hash = std::move(hash);
  r.verdict.malicious_prob = score;
  r.verdict.label = verdict_label(score, input.settings, status);
  r.verdict.confidence = confidence_band(score);
  // The absolute gap between the views: verdicts of 0.9 and 0.3 give 0.6. The reasons compare this
  // gap with the divergence threshold.
  r.verdict.views_diverge = std::fabs(full_verdict - visible_verdict);
  r.type = type_report(input.full, input.labels);

  // Tactic probabilities are paired with names by index, up to the shorter of the two lists.
  const size_t tactics = std::min(input.full.tactic_probs.size(), input.labels.tactics.size());
  for (size_t i = 0; i < tactics; ++i) r.tactics.push_back({input.labels.tactics[i], clamp_prob(input.full.tactic_probs[i])});

  r.evidence = evidence_spans(input);
  r.urls = url_reports(input, data);
  r.sender = sender_report(input, data);
  r.attachments = attachment_reports(input);

  r.injection.prob = clamp_prob(input.full.injection);
  r.injection.hidden_text_present = !input.message_features.hidden_text.empty();
  // The excerpt is at most HIDDEN_EXCERPT_CHARS scalars, and empty when there is no hidden text.
  r.injection.hidden_text_excerpt = truncate_chars(input.message_features.hidden_text, HIDDEN_EXCERPT_CHARS);
  r.injection.spans = injection_spans(input);

  // Only the sender's brand lookalike is passed on here; link lookalikes reach the reasons through
  // r.urls.
  std::optional<std::string> lookalike_target;
  if (r.sender.lookalike) lookalike_target = r.sender.lookalike->target;
  // Must run after the evidence and link reports are filled, since the reasons reference them by
  // position.
  r.reasons = reasons::build_reasons(reasons::ReasonContext{
      input.message_features, input.message_features.features, input.full, input.settings, input.labels, r.urls,
      r.evidence, lookalike_target, score, r.verdict.views_diverge, status});

  r.model.bundle_version = input.bundle_version;
  r.model.contract_version = features::contract_version();
  r.timing = input.timing;
  return r;
}

}  // namespace explain
