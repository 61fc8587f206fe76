/*
 * Thin wrappers that store and read feedback, the allow and block lists and paired API clients,
 * each through one SQL statement. Most go through the detail helpers execute and query_integer,
 * with their values bound as ?1, ?2 and so on in argument order. client_by_token and list_clients
 * instead take the store's lock themselves and step a prepared statement, keeping the lock until
 * they return. The two max functions give starting cursors for scans_after and feedback_after in
 * the scan store.
 */
#include "store/records.h"

#include "store/statement.h"

namespace store {

using detail::execute;
using detail::prepared;
using detail::query_integer;

namespace {

// Any value other than SenderList::Allow selects the blocklist. Because sender_ref is the primary
// key, OR IGNORE leaves an existing entry and its first time stamp in place, and a repeated add
// still succeeds.
const char* insert_list_sql(SenderList list) {
  return list == SenderList::Allow ? "INSERT OR IGNORE INTO allowlist (sender_ref, ts_unix) VALUES (?1, ?2)"
                                   : "INSERT OR IGNORE INTO blocklist (sender_ref, ts_unix) VALUES (?1, ?2)";
}
// Both tables key on sender_ref, so this count is only ever 0 or 1.
const char* count_list_sql(SenderList list) {
  return list == SenderList::Allow ? "SELECT COUNT(*) FROM allowlist WHERE sender_ref = ?1"
                                   : "SELECT COUNT(*) FROM blocklist WHERE sender_ref = ?1";
}

}  // namespace

core::Result<void> add_feedback(Store& s, std::string_view scan_id, std::string_view action,
                                const std::optional<std::string>& note) {
  std::optional<std::string> blob;
  // Only a present note is encrypted. An encryption failure returns before anything is written, so
  // no feedback row appears without its note.
  if (note) blob = HALVESTA_TRY(encrypt_blob(s, *note));
  return execute(s, "INSERT INTO feedback (scan_id, action, note, ts_unix) VALUES (?1, ?2, ?3, ?4)", scan_id, action,
                 blob, s.now_unix());
}

core::Result<void> add_to_list(Store& s, SenderList list, std::string_view sender_ref) {
  if (sender_ref.empty()) return {};
  return execute(s, insert_list_sql(list), sender_ref, s.now_unix());
}

core::Result<bool> is_listed(Store& s, SenderList list, std::string_view sender_ref) {
  if (sender_ref.empty()) return false;
  auto n = HALVESTA_TRY(query_integer(s, count_list_sql(list), sender_ref));
  return n > 0;
}

core::Result<void> upsert_client(Store& s, std::string_view client_id, std::string_view client,
                                 std::string_view token_hash, int64_t created_unix) {
  // A second call with the same client_id overwrites every column and sets last_used_unix back to
  // NULL, so a re-paired client reads as never used. The UNIQUE token_hash column rejects a hash
  // already held by a different client_id.
  return execute(s,
                 "INSERT INTO clients (client_id, client, token_hash, created_unix, last_used_unix) "
                 "VALUES (?1, ?2, ?3, ?4, NULL) ON CONFLICT (client_id) DO UPDATE SET "
                 "client = excluded.client, token_hash = excluded.token_hash, "
                 "created_unix = excluded.created_unix, last_used_unix = NULL",
                 client_id, client, token_hash, created_unix);
}

core::Result<void> delete_client(Store& s, std::string_view client_id) {
  return execute(s, "DELETE FROM clients WHERE client_id = ?1", client_id);
}

core::Result<std::optional<ClientRow>> client_by_token(Store& s, std::string_view token_hash) {
  // The guard holds the store's lock while the statement steps and its columns are read.
  // token_hash is UNIQUE, so one step is enough: Done means no client has this hash and gives an
  // empty optional, not an error.
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(prepared(*guard,
                                  "SELECT client_id, client, token_hash, created_unix, last_used_unix FROM clients "
                                  "WHERE token_hash = ?1",
                                  token_hash));
  auto step = HALVESTA_TRY(st.step());
  if (step == sql::Step::Done) return std::optional<ClientRow>();
  ClientRow row;
  row.client_id = HALVESTA_TRY(st.text(0));
  row.client = HALVESTA_TRY(st.text(1));
  row.token_hash = HALVESTA_TRY(st.text(2));
  row.created_unix = HALVESTA_TRY(st.integer(3));
  row.last_used_unix = HALVESTA_TRY(st.optional_integer(4));
  return std::optional<ClientRow>(std::move(row));
}

core::Result<void> touch_client(Store& s, std::string_view token_hash, int64_t now_unix) {
  // An unknown hash matches no row, so nothing changes.
  return execute(s, "UPDATE clients SET last_used_unix = ?2 WHERE token_hash = ?1", token_hash, now_unix);
}

core::Result<std::vector<ClientInfo>> list_clients(Store& s) {
  std::vector<ClientInfo> out;
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(prepared(*guard,
                                  "SELECT client_id, client, created_unix, last_used_unix FROM clients "
                                  "ORDER BY created_unix, client_id"));
  // Steps until Done. A failure reading any row returns that error, and the rows already gathered
  // are dropped.
  for (;;) {
    auto step = HALVESTA_TRY(st.step());
    if (step == sql::Step::Done) break;
    ClientInfo info;
    info.client_id = HALVESTA_TRY(st.text(0));
    info.client = HALVESTA_TRY(st.text(1));
    info.created_unix = HALVESTA_TRY(st.integer(2));
    info.last_used_unix = HALVESTA_TRY(st.optional_integer(3));
    out.push_back(std::move(info));
  }
  return out;
}

core::Result<uint32_t> count_other_clients(Store& s, std::string_view client_id) {
  // The named client itself is excluded: with clients a, b and c stored, asking for b counts 2.
  // The count then goes through detail::clamp_u32 to fit the return type.
  auto n = HALVESTA_TRY(query_integer(s, "SELECT COUNT(*) FROM clients WHERE client_id != ?1", client_id));
  return detail::clamp_u32(n);
}

core::Result<uint32_t> count_clients_of_kind(Store& s, std::string_view client) {
  auto n = HALVESTA_TRY(query_integer(s, "SELECT COUNT(*) FROM clients WHERE client = ?1", client));
  return detail::clamp_u32(n);
}

// Passing this value as after to scans_after later returns only scans whose rowid is larger than
// the largest one now stored.
core::Result<int64_t> max_scan_rowid(Store& s) { return query_integer(s, "SELECT COALESCE(MAX(rowid), 0) FROM scans"); }

core::Result<int64_t> max_feedback_id(Store& s) { return query_integer(s, "SELECT COALESCE(MAX(id), 0) FROM feedback"); }

}  // namespace store
