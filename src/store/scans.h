#pragma once
// Stored scans, the per-e-mail summary, the result cache, the console export
// and the sender history.
//
// A scan's result travels as its JSON text beside the row: encrypted into
// `scans.explanation` when recorded, decrypted and checked to be one JSON
// value when read back. The export calls never return it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace store {

struct ScanRow {
  std::string scan_id;
  std::string message_hash;
  std::string cache_key;
  std::string account_hash;
  int64_t ts_unix = 0;
  std::string sender_ref;  // keyed_hash of the sender address; empty without one
  std::string sender_domain;
  std::string label;  // "safe", "suspicious" or "dangerous"
  float malicious_prob = 0;
  std::string type_label;
  std::vector<std::string> tactics;
  float injection_prob = 0;
  std::string bundle_version;
  std::string scan_trigger = "open";  // "list" or "open"
  std::string provider;
  std::optional<uint32_t> total_ms;

  bool operator==(const ScanRow&) const = default;
};

// A stored scan with its result's JSON text, compact as it was stored.
struct StoredScan {
  ScanRow row;
  std::string result_json;
};

// Stores the row and its result, and updates the e-mail's summary in
// `emails`, in one transaction: both tables change or neither. `result_json`
// must be one JSON value (the scan result as written for clients).
core::Result<void> record_scan(Store& s, const ScanRow& row, std::string_view result_json);

core::Result<std::optional<StoredScan>> scan_by_id(Store& s, std::string_view scan_id);

// The newest scan with this cache key for exactly this account whose time is
// at or after now - max_age_secs.
core::Result<std::optional<StoredScan>> cached_scan(Store& s, std::string_view cache_key, std::string_view account_hash,
                                                    int64_t now_unix, int64_t max_age_secs);

// Up to `limit` rows after the row identifier `after`, in identifier order,
// each with its identifier. One unreadable row fails the whole call.
core::Result<std::vector<std::pair<ScanRow, int64_t>>> scans_after(Store& s, int64_t after, int64_t limit);

struct FeedbackExport {
  std::string action;
  int64_t id = 0;
  ScanRow scan;
};
// Up to `limit` feedback rows after `after`, in id order, each with its scan;
// feedback whose scan is not stored is skipped. Notes are never read.
core::Result<std::vector<FeedbackExport>> feedback_after(Store& s, int64_t after, int64_t limit);

// Keyed hashes of a sender: the folded address, display name, and the part of
// the address after its last "@" (empty without one). Each is hashed, also
// when empty.
struct SenderHashes {
  std::string addr_hash;
  std::string name_hash;
  std::string domain_hash;
};
SenderHashes sender_hashes(const Store& s, std::string_view address, std::string_view display_name);

struct SenderHistory {
  uint32_t prior_message_count = 0;  // earlier stored messages from the address
  bool first_contact = true;         // prior_message_count == 0
  bool name_seen_other_domain = false;
};
core::Result<SenderHistory> lookup_sender_history(Store& s, std::string_view address, std::string_view display_name,
                                                  std::string_view message_hash);
// Adds a history row; the same address and message again adds nothing.
core::Result<void> record_sender(Store& s, std::string_view address, std::string_view display_name,
                                 std::string_view message_hash, int64_t ts_unix);

}  // namespace store
