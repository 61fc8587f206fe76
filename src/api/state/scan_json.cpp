/*
 * Turns an explain::ScanResult into a core::json::Value, one helper per sub-report, with
 * scan_result_to_json assembling the top-level object from them and scan_result_text writing that
 * object as text. Float fields go through from_f32 or from_f64, enumerators and flag sets become
 * words from fixed tables, and an absent look-alike becomes a JSON null. Any std::exception thrown
 * while the tree is built is turned into an Internal error instead of escaping to the caller.
 */
#include "api/state/scan_json.h"

namespace api {
namespace {

using core::json::from_f32;
using core::json::from_f64;
using core::json::Value;

// Copies each string in order; an empty vector gives an empty JSON array, not null.
Value string_array(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The word of an enumerator in a table in enumeration order.
template <typename E, size_t N>
Value word(const std::array<std::string_view, N>& words, E value) {
  // The enumerator's numeric value is the table index, so a table must list its words in the
  // enum's declaration order; with a table {a, b, c}, enumerator 2 gives c.
  return std::string(words[static_cast<size_t>(value)]);
}

// The words of the flags that are set, in flag order.
template <typename Flag, size_t N>
Value flag_words(const core::FlagSet<Flag>& set, const std::array<std::string_view, N>& words) {
  // Tests flags 0 through N-1 only, in that order, so a set holding flags 2 and 0 with words {a,
  // b, c} gives [a, c], and a flag past the end of the table is never written.
  Value a = Value::array();
  for (size_t i = 0; i < N; ++i)
    if (set.has(static_cast<Flag>(i))) a.push_back(std::string(words[i]));
  return a;
}

Value auth_word(mail::AuthResult r) { return std::string(mail::auth_result_word(r)); }

Value position_array(const std::vector<uint64_t>& items) {
  Value a = Value::array();
  for (uint64_t p : items) a.push_back(p);
  return a;
}

Value verdict(const explain::VerdictReport& v) {
  return Value::object({{"malicious_prob", from_f32(v.malicious_prob)},
                        {"label", v.label},
                        {"confidence", v.confidence},
                        {"views_diverge", from_f32(v.views_diverge)}});
}

Value type(const explain::TypeReport& t) {
  // Each entry of the probability map becomes a member named after its type, holding the widened
  // probability.
  Value probs = Value::object();
  for (const auto& [name, p] : t.probs) probs[name] = from_f32(p);
  // The JSON member is "prob" although the record's field is a map of probabilities.
  return Value::object({{"label", t.label}, {"prob", std::move(probs)}});
}

Value tactic(const explain::TacticScore& t) { return Value::object({{"name", t.name}, {"prob", from_f32(t.prob)}}); }

Value evidence(const explain::EvidenceSpan& e) {
  return Value::object({{"stream", e.stream},
                        {"start", e.start},
                        {"end", e.end},
                        {"tactic", e.tactic},
                        {"text", e.text},
                        {"score", from_f32(e.score)}});
}

Value url(const explain::UrlReport& u) {
  // Starts as null, so a link without a look-alike still carries the member with a null value;
  // with one it holds the target, the kind as a word and the differing positions.
  Value lookalike = nullptr;
  if (u.lookalike)
    lookalike = Value::object({{"target", u.lookalike->target},
                               {"kind", word(explain::LOOKALIKE_KIND_WORDS, u.lookalike->kind)},
                               {"diff_positions", position_array(u.lookalike->diff_positions)}});
  return Value::object({{"href", u.href},
                        {"display_text", u.display_text},
                        {"host", u.host},
                        {"registrable_domain", u.registrable_domain},
                        {"risk", from_f32(u.risk)},
                        {"flags", flag_words(u.flags, explain::URL_REPORT_FLAG_WORDS)},
                        {"lookalike", std::move(lookalike)}});
}

Value sender(const explain::SenderReport& s) {
  // Unlike the link look-alike, the sender one has no kind member: only the target and the
  // differing positions.
  Value lookalike = nullptr;
  if (s.lookalike)
    lookalike =
        Value::object({{"target", s.lookalike->target}, {"diff_positions", position_array(s.lookalike->diff_positions)}});
  return Value::object({{"display_name", s.display_name},
                        {"from_domain", s.from_domain},
                        {"reply_to_domain", s.reply_to_domain},
                        {"return_path_domain", s.return_path_domain},
                        {"spf", auth_word(s.spf)},
                        {"dkim", auth_word(s.dkim)},
                        {"dmarc", auth_word(s.dmarc)},
                        {"first_contact", s.first_contact},
                        {"name_seen_other_domain", s.name_seen_other_domain},
                        {"spoof_prob", from_f32(s.spoof_prob)},
                        {"lookalike", std::move(lookalike)}});
}

Value attachment(const explain::AttachmentReport& a) {
  return Value::object({{"filename", a.filename},
                        {"mime", a.mime},
                        {"size", a.size},
                        {"flags", flag_words(a.flags, features::attachments::ATTACHMENT_FLAG_WORDS)},
                        {"risk", from_f32(a.risk)}});
}

Value injection(const explain::InjectionReport& i) {
  // Each span keeps stream, start, end and text, without the tactic and score that evidence spans
  // carry.
  Value spans = Value::array();
  for (const auto& s : i.spans)
    spans.push_back(Value::object({{"stream", s.stream}, {"start", s.start}, {"end", s.end}, {"text", s.text}}));
  return Value::object({{"prob", from_f32(i.prob)},
                        {"hidden_text_present", i.hidden_text_present},
                        {"hidden_text_excerpt", i.hidden_text_excerpt},
                        {"spans", std::move(spans)}});
}

Value reason(const explain::Reason& r) {
  return Value::object({{"code", r.code},
                        {"severity", r.severity},
                        {"text", r.text},
                        {"evidence_refs", string_array(r.evidence_refs)}});
}

// Applies convert to each element in order; passing the helpers above keeps every list member
// built the same way as a single one.
template <typename T, typename F>
Value array_of(const std::vector<T>& items, F convert) {
  Value a = Value::array();
  for (const auto& item : items) a.push_back(convert(item));
  return a;
}

}  // namespace

core::Result<Value> scan_result_to_json(const explain::ScanResult& r) {
  // Building the value can throw; the catch below keeps the failure inside the Result so with_json
  // in the scan service can report it as an Internal scan error.
  try {
    return Value::object({
        {"schema_version", r.schema_version},
        {"scan_id", r.scan_id},
        {"message_hash", r.message_hash},
        {"verdict", verdict(r.verdict)},
        {"type", type(r.type)},
        {"tactics", array_of(r.tactics, tactic)},
        {"evidence", array_of(r.evidence, evidence)},
        {"urls", array_of(r.urls, url)},
        {"sender", sender(r.sender)},
        {"attachments", array_of(r.attachments, attachment)},
        {"injection", injection(r.injection)},
        {"reasons", array_of(r.reasons, reason)},
        {"model", Value::object({{"bundle_version", r.model.bundle_version},
                                 {"contract_version", r.model.contract_version}})},
        {"timing", Value::object({{"parse_ms", from_f64(r.timing.parse_ms)},
                                  {"features_ms", from_f64(r.timing.features_ms)},
                                  {"inference_ms", from_f64(r.timing.inference_ms)},
                                  {"total_ms", from_f64(r.timing.total_ms)}})},
    });
  } catch (const std::exception& e) {
    return core::Error(core::ErrorKind::Internal, e.what()).context("scan result json");
  }
}

core::Result<std::string> scan_result_text(const explain::ScanResult& result) {
  // A conversion error returns here unchanged; only a built value is written as text.
  auto value = HALVESTA_TRY(scan_result_to_json(result));
  return core::json::write(value);
}

}  // namespace api
