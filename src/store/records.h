#pragma once
// Feedback on scans, the user's allow and block lists of senders, and the API
// clients paired with the agent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace store {

// Adds a feedback row stamped with the current time; a note is stored
// encrypted, no note as NULL. Neither the scan nor the action is checked.
core::Result<void> add_feedback(Store& s, std::string_view scan_id, std::string_view action,
                                const std::optional<std::string>& note);

enum class SenderList { Allow, Block };
// Adds the sender (its keyed_hash) to a list, keeping the first time when it
// is already there. An empty reference does nothing.
core::Result<void> add_to_list(Store& s, SenderList list, std::string_view sender_ref);
// An empty reference is never listed.
core::Result<bool> is_listed(Store& s, SenderList list, std::string_view sender_ref);

struct ClientRow {
  std::string client_id;
  std::string client;      // the kind: "native-host", "outlook-addin" ...
  std::string token_hash;  // SHA-256 hex of the bearer token
  int64_t created_unix = 0;
  std::optional<int64_t> last_used_unix;
  bool operator==(const ClientRow&) const = default;
};
struct ClientInfo {
  std::string client_id;
  std::string client;
  int64_t created_unix = 0;
  std::optional<int64_t> last_used_unix;
  bool operator==(const ClientInfo&) const = default;
};

// Stores a client, replacing one with the same identifier (and clearing its
// last use). A token hash held by another client fails.
core::Result<void> upsert_client(Store& s, std::string_view client_id, std::string_view client,
                                 std::string_view token_hash, int64_t created_unix);
core::Result<void> delete_client(Store& s, std::string_view client_id);
core::Result<std::optional<ClientRow>> client_by_token(Store& s, std::string_view token_hash);
core::Result<void> touch_client(Store& s, std::string_view token_hash, int64_t now_unix);
// Ordered by pairing time, then identifier.
core::Result<std::vector<ClientInfo>> list_clients(Store& s);
core::Result<uint32_t> count_other_clients(Store& s, std::string_view client_id);
core::Result<uint32_t> count_clients_of_kind(Store& s, std::string_view client);

// Cursor bases of the console export: 0 on an empty table.
core::Result<int64_t> max_scan_rowid(Store& s);
core::Result<int64_t> max_feedback_id(Store& s);

}  // namespace store
