#pragma once
// The records of one scan: what the verdict assembly reads (ExplainInput) and what
// a scan answers (ScanResult). Plain values; a ScanResult shares nothing with its input.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags.h"
#include "explain/verdict_settings.h"
#include "features/message_features.h"
#include "infer/labels.h"
#include "infer/predict.h"
#include "tokenize/model_input.h"

namespace explain {

inline constexpr std::string_view SCHEMA_VERSION = "0.1.0";

// The scan identifier: 16 bytes of a random version-4 UUID.
using ScanId = std::array<uint8_t, 16>;

// Milliseconds of the scan's stages, measured by the caller.
struct ScanTiming {
  double parse_ms = 0;
  double features_ms = 0;
  double inference_ms = 0;
  double total_ms = 0;

  bool operator==(const ScanTiming&) const = default;
};

struct VerdictReport {
  float malicious_prob = 0;  // the score
  std::string label;         // "safe", "suspicious", "dangerous"
  std::string confidence;    // "high", "medium", "low"
  float views_diverge = 0;   // |full - visible| of the two views' verdicts

  bool operator==(const VerdictReport&) const = default;
};

struct TypeReport {
  std::string label;                  // a type name of the labels, or "legit"
  std::map<std::string, float> probs;  // by type name

  bool operator==(const TypeReport&) const = default;
};

struct TacticScore {
  std::string name;
  float prob = 0;

  bool operator==(const TacticScore&) const = default;
};

// Positions count characters of `visible_text` ("body") or `hidden_text` ("hidden").
struct EvidenceSpan {
  std::string stream;
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive, above start
  std::string tactic;
  std::string text;  // at most 300 characters
  float score = 0;

  bool operator==(const EvidenceSpan&) const = default;
};

// What a link's domain imitates.
enum class LookalikeKind : uint8_t { Brand, Sender };
// The word of each kind in JSON output, in LookalikeKind order.
inline constexpr std::array<std::string_view, 2> LOOKALIKE_KIND_WORDS = {"brand", "sender"};

struct UrlLookalike {
  std::string target;
  LookalikeKind kind = LookalikeKind::Brand;
  std::vector<uint64_t> diff_positions;

  bool operator==(const UrlLookalike&) const = default;
};

// A link's findings, in the order the result lists them.
enum class UrlReportFlag : uint8_t {
  IpHost,
  Punycode,
  Shortener,
  DisplayMismatch,
  AtInAuthority,
  RiskyTld,
  DeepSubdomain,      // more than DEEP_SUBDOMAIN_DEPTH labels below the registrable domain
  DiffersFromSender,  // a registrable domain not aligned with the sender's
};
using UrlReportFlags = core::FlagSet<UrlReportFlag>;

// The word of each flag in JSON output, in UrlReportFlag order.
inline constexpr std::array<std::string_view, 8> URL_REPORT_FLAG_WORDS = {
    "ip_host", "punycode", "shortener", "display_mismatch", "at_in_authority", "risky_tld", "deep_subdomain",
    "differs_from_sender"};

struct UrlReport {
  std::string href;
  std::string display_text;
  std::string host;
  std::string registrable_domain;
  float risk = 0;
  UrlReportFlags flags;
  std::optional<UrlLookalike> lookalike;

  bool operator==(const UrlReport&) const = default;
};

struct SenderLookalike {
  std::string target;
  std::vector<uint64_t> diff_positions;

  bool operator==(const SenderLookalike&) const = default;
};

struct SenderReport {
  std::string display_name;
  std::string from_domain;
  std::string reply_to_domain;
  std::string return_path_domain;
  mail::AuthResult spf = mail::AuthResult::unknown;
  mail::AuthResult dkim = mail::AuthResult::unknown;
  mail::AuthResult dmarc = mail::AuthResult::unknown;
  bool first_contact = false;
  bool name_seen_other_domain = false;
  float spoof_prob = 0;
  std::optional<SenderLookalike> lookalike;

  bool operator==(const SenderReport&) const = default;
};

struct AttachmentReport {
  std::string filename;
  std::string mime;
  uint64_t size = 0;
  features::attachments::AttachmentFlags flags;
  float risk = 0;  // one of the ATTACHMENT_RISK_ values

  bool operator==(const AttachmentReport&) const = default;
};

struct InjectionSpan {
  std::string stream;
  uint64_t start = 0;
  uint64_t end = 0;
  std::string text;

  bool operator==(const InjectionSpan&) const = default;
};

struct InjectionReport {
  float prob = 0;
  bool hidden_text_present = false;
  std::string hidden_text_excerpt;  // first 500 characters of the hidden text
  std::vector<InjectionSpan> spans;  // at most 10

  bool operator==(const InjectionReport&) const = default;
};

// References: "sender", "injection", "url:N", "attachment:N", "evidence:N".
struct Reason {
  std::string code;
  std::string severity;  // "info", "low", "medium", "high"
  std::string text;
  std::vector<std::string> evidence_refs;

  bool operator==(const Reason&) const = default;
};

struct ModelReport {
  std::string bundle_version;
  std::string contract_version;

  bool operator==(const ModelReport&) const = default;
};

struct ScanResult {
  std::string schema_version;
  std::string scan_id;  // 36 characters, hyphenated
  std::string message_hash;
  VerdictReport verdict;
  TypeReport type;
  std::vector<TacticScore> tactics;
  std::vector<EvidenceSpan> evidence;  // at most 20, highest score first
  std::vector<UrlReport> urls;
  SenderReport sender;
  std::vector<AttachmentReport> attachments;
  InjectionReport injection;
  std::vector<Reason> reasons;  // at most 8
  ModelReport model;
  ScanTiming timing;

  bool operator==(const ScanResult&) const = default;
};

// Everything the verdict assembly reads for one message; references live for the call.
struct ExplainInput {
  const features::MessageFeatures& message_features;
  const infer::ViewPrediction& full;
  const infer::ViewPrediction& visible;  // only its verdict is read
  const tokenize::ModelInput& full_input;
  const VerdictSettings& settings;
  const infer::Labels& labels;
  std::string bundle_version;
  ScanTiming timing;
  SenderStatus sender_status = SenderStatus::None;
};

}  // namespace explain
