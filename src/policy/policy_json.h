#pragma once
// The JSON form of a policy, shared by policy.json and the company console.
//
// An object whose keys are the field names, in any order; keys that are not
// fields are skipped with their values; a field given twice is an error; absent
// fields keep their defaults. Or an array of at most ten values in field order,
// missing trailing values taking their defaults. Enumerations are their variant's
// text, compared exactly, or a one-key object {"<text>": null}.
#include "core/json.h"
#include "policy/policy.h"

namespace policy {

inline const core::json::Enum<PolicyMode>& json_enum(core::json::Tag<PolicyMode>) {
  static const core::json::Enum<PolicyMode> e("PolicyMode", {{"individual", PolicyMode::Individual},
                                                             {"company", PolicyMode::Company}});
  return e;
}

inline const core::json::Enum<ReportingLevel>& json_enum(core::json::Tag<ReportingLevel>) {
  static const core::json::Enum<ReportingLevel> e("ReportingLevel",
                                                  {{"off", ReportingLevel::Off},
                                                   {"metadata", ReportingLevel::Metadata},
                                                   {"metadata_and_reports", ReportingLevel::MetadataAndReports}});
  return e;
}

inline const core::json::Enum<TransportMode>& json_enum(core::json::Tag<TransportMode>) {
  static const core::json::Enum<TransportMode> e("TransportMode", {{"http", TransportMode::Http},
                                                                  {"https-local-ca", TransportMode::HttpsLocalCa}});
  return e;
}

inline const core::json::Record<Policy>& json_record(core::json::Tag<Policy>) {
  static const auto record = core::json::Record<Policy>("Policy")
                                 .optional("thresholds", &Policy::thresholds)
                                 .optional("injection_threshold", &Policy::injection_threshold)
                                 .optional("divergence_threshold", &Policy::divergence_threshold)
                                 .optional("mode", &Policy::mode)
                                 .optional("reporting", &Policy::reporting)
                                 .optional("console_url", &Policy::console_url)
                                 .optional("allowed_origins", &Policy::allowed_origins)
                                 .optional("transport", &Policy::transport)
                                 .optional("allow_senders", &Policy::allow_senders)
                                 .optional("block_senders", &Policy::block_senders);
  return record;
}

// The variants' JSON texts ("individual", "metadata_and_reports", "https-local-ca").
inline std::string_view to_text(PolicyMode v) { return json_enum(core::json::Tag<PolicyMode>{}).text(v); }
inline std::string_view to_text(ReportingLevel v) { return json_enum(core::json::Tag<ReportingLevel>{}).text(v); }
inline std::string_view to_text(TransportMode v) { return json_enum(core::json::Tag<TransportMode>{}).text(v); }

}  // namespace policy
