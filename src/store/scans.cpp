/*
 * Stores and reads scan results, the per-e-mail summary and sender history in SQLite under the
 * store's lock. A scan's columns are listed once in SCAN_COLUMNS, and read_scan_row and
 * insert_scan rely on that order by index, so all three must change together. record_scan checks
 * and encrypts the result JSON before taking the lock, then writes the scan and its emails summary
 * inside one transaction. Single reads go through one_scan, which copies the encrypted explanation
 * under the lock and decrypts it after releasing it. Sender history keeps only keyed hashes, never
 * the address or name itself.
 */
#include "store/scans.h"

#include <limits>

#include "core/json.h"
#include "core/text.h"

namespace store {

namespace {

// Relies on string-literal concatenation to put P before each column: P = "s." gives "s.scan_id,
// s.message_hash, ...". This order fixes the indexes 0 to 16 in read_scan_row and the binds ?1 to
// ?17 in insert_scan.
#define SCAN_COLUMNS(P)                                                                                            \
  P "scan_id, " P "message_hash, " P "cache_key, " P "account_hash, " P "ts_unix, " P "sender_ref, " P            \
    "sender_domain, " P "label, " P "malicious_prob, " P "type_label, " P "tactics, " P "injection_prob, " P      \
    "bundle_version, " P "explanation, " P "scan_trigger, " P "provider, " P "total_ms"
// Also the index of the first column after the scan's own: rowid in SCANS_AFTER, f.id in
// FEEDBACK_AFTER, with f.action at 18.
constexpr int COLUMN_COUNT = 17;
// Zero-based for reading; the same column is bound as ?14 when inserting.
constexpr int EXPLANATION_COLUMN = 13;

// A scan_id already stored is replaced, its old row deleted and the new one inserted.
constexpr const char* INSERT_SCAN =
    "INSERT OR REPLACE INTO scans (" SCAN_COLUMNS("") ") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
// Each of the three updates compares with the row as it was before it.
constexpr const char* UPSERT_EMAIL =
    "INSERT INTO emails (account_hash, message_hash, first_ts, last_ts, label) VALUES (?1, ?2, ?3, ?3, ?4) "
    "ON CONFLICT (account_hash, message_hash) DO UPDATE SET "
    "first_ts = MIN(first_ts, excluded.first_ts), "
    "label = CASE WHEN excluded.last_ts >= last_ts THEN excluded.label ELSE label END, "
    "last_ts = MAX(last_ts, excluded.last_ts)";
constexpr const char* SCAN_BY_ID = "SELECT " SCAN_COLUMNS("") " FROM scans WHERE scan_id = ?1";
// Keeps scans at or after the bound time ?3 and takes the newest; an exact match on both cache_key
// and account_hash is required.
constexpr const char* CACHED_SCAN =
    "SELECT " SCAN_COLUMNS("") " FROM scans WHERE cache_key = ?1 AND account_hash = ?2 AND ts_unix >= ?3 "
    "ORDER BY ts_unix DESC LIMIT 1";
// rowid is strictly greater than ?1, so passing the last id of one page as after returns the next
// page without repeats.
constexpr const char* SCANS_AFTER =
    "SELECT " SCAN_COLUMNS("") ", rowid FROM scans WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";
// The inner join drops feedback whose scan_id has no scan row.
constexpr const char* FEEDBACK_AFTER =
    "SELECT " SCAN_COLUMNS("s.") ", f.id, f.action FROM feedback AS f JOIN scans AS s ON s.scan_id = f.scan_id "
    "WHERE f.id > ?1 ORDER BY f.id LIMIT ?2";
// The current message is excluded, so rescanning the same message never counts itself as a prior
// one.
constexpr const char* COUNT_PRIOR_MESSAGES =
    "SELECT COUNT(*) FROM sender_history WHERE addr_hash = ?1 AND message_hash != ?2";
constexpr const char* COUNT_NAME_OTHER_DOMAIN =
    "SELECT COUNT(*) FROM sender_history WHERE name_hash = ?1 AND domain_hash != ?2";
// The conflict target repeats the partial unique index's WHERE so SQLite can match that index.
// Rows with an empty message_hash fall outside it and are always inserted.
constexpr const char* INSERT_SENDER =
    "INSERT INTO sender_history (addr_hash, name_hash, domain_hash, ts_unix, message_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (addr_hash, message_hash) WHERE message_hash != '' DO NOTHING";

// Builds a JSON array of strings, each written as a JSON value so quotes and escapes are handled:
// {"a", "b"} gives ["a","b"], and an empty list gives [].
std::string tactics_text(const std::vector<std::string>& tactics) {
  std::string out = "[";
  for (size_t i = 0; i < tactics.size(); ++i) {
    if (i) out += ',';
    out += core::json::write(core::json::Value(tactics[i]));
  }
  out += ']';
  return out;
}

// Any parse failure yields an empty list, so unreadable tactics text never fails a row read.
std::vector<std::string> parse_tactics(const std::string& text) {
  auto r = core::json::read<std::vector<std::string>>(text);
  return r ? std::move(*r) : std::vector<std::string>();
}

core::Result<void> check_json(std::string_view text) {
  core::json::Reader r(text);
  // skip_any reads exactly one value and finish requires nothing after it, so "{} {}" or trailing
  // text fails.
  if (!r.skip_any() || !r.finish()) return r.error();
  return {};
}

// Reads the 17 columns of a scan; the explanation's bytes go to `blob` when given.
core::Result<ScanRow> read_scan_row(const sql::Statement& st, std::string* blob) {
  ScanRow row;
  row.scan_id = HALVESTA_TRY(st.text(0));
  row.message_hash = HALVESTA_TRY(st.text(1));
  row.cache_key = HALVESTA_TRY(st.text(2));
  row.account_hash = HALVESTA_TRY(st.text(3));
  row.ts_unix = HALVESTA_TRY(st.integer(4));
  row.sender_ref = HALVESTA_TRY(st.text(5));
  row.sender_domain = HALVESTA_TRY(st.text(6));
  row.label = HALVESTA_TRY(st.text(7));
  double prob = 0;
  prob = HALVESTA_TRY(st.real(8));
  row.malicious_prob = static_cast<float>(prob);
  row.type_label = HALVESTA_TRY(st.text(9));
  std::string tactics;
  tactics = HALVESTA_TRY(st.text(10));
  row.tactics = parse_tactics(tactics);
  prob = HALVESTA_TRY(st.real(11));
  row.injection_prob = static_cast<float>(prob);
  row.bundle_version = HALVESTA_TRY(st.text(12));
  // Export reads pass no blob and leave the explanation unread, but a row whose explanation column
  // is neither blob nor text still fails.
  if (blob) {
    *blob = HALVESTA_TRY(st.blob(EXPLANATION_COLUMN));
  } else if (int t = st.type(EXPLANATION_COLUMN); t != SQLITE_BLOB && t != SQLITE_TEXT) {
    return st.blob(EXPLANATION_COLUMN).error();
  }
  row.scan_trigger = HALVESTA_TRY(st.text(14));
  row.provider = HALVESTA_TRY(st.text(15));
  std::optional<int64_t> ms;
  ms = HALVESTA_TRY(st.optional_integer(16));
  // NULL, negative or oversized values leave total_ms empty instead of failing: -5 and 4294967296
  // both give nullopt.
  if (ms && *ms >= 0 && *ms <= int64_t{std::numeric_limits<uint32_t>::max()}) row.total_ms = static_cast<uint32_t>(*ms);
  return row;
}

core::Result<std::string> decode_explanation(const Store& s, std::string_view blob) {
  // The labels become error context, separating a decryption failure from stored text that is not
  // one JSON value.
  auto plain = HALVESTA_TRY(decrypt_blob(s, blob), "explanation");
  HALVESTA_TRY(check_json(plain), "explanation json");
  return plain;
}

// One scan row by a query whose parameters `bind` sets; decoded outside the lock.
template <typename Bind>
core::Result<std::optional<StoredScan>> one_scan(Store& s, const char* query, Bind bind) {
  std::optional<ScanRow> row;
  std::string blob;
  {
    auto guard = HALVESTA_TRY(s.lock());
    auto st = HALVESTA_TRY(guard->prepare(query));
    HALVESTA_TRY(bind(st));
    auto step = HALVESTA_TRY(st.step());
    if (step == sql::Step::Done) return std::optional<StoredScan>();
    row = HALVESTA_TRY(read_scan_row(st, &blob));
  }
  auto json = HALVESTA_TRY(decode_explanation(s, blob));
  return std::optional<StoredScan>(StoredScan{std::move(*row), std::move(json)});
}

// SQLite treats a negative LIMIT as no limit, so clamping to 0 keeps a negative limit from
// returning every row.
int64_t clamp_limit(int64_t limit) { return limit < 0 ? 0 : limit; }

core::Result<void> insert_scan(sql::Connection& c, const ScanRow& row, const std::string& tactics,
                               const std::string& blob) {
  auto st = HALVESTA_TRY(c.prepare(INSERT_SCAN));
  HALVESTA_TRY(st.bind(1, std::string_view(row.scan_id)));
  HALVESTA_TRY(st.bind(2, std::string_view(row.message_hash)));
  HALVESTA_TRY(st.bind(3, std::string_view(row.cache_key)));
  HALVESTA_TRY(st.bind(4, std::string_view(row.account_hash)));
  HALVESTA_TRY(st.bind(5, row.ts_unix));
  HALVESTA_TRY(st.bind(6, std::string_view(row.sender_ref)));
  HALVESTA_TRY(st.bind(7, std::string_view(row.sender_domain)));
  HALVESTA_TRY(st.bind(8, std::string_view(row.label)));
  HALVESTA_TRY(st.bind(9, static_cast<double>(row.malicious_prob)));
  HALVESTA_TRY(st.bind(10, std::string_view(row.type_label)));
  HALVESTA_TRY(st.bind(11, std::string_view(tactics)));
  HALVESTA_TRY(st.bind(12, static_cast<double>(row.injection_prob)));
  HALVESTA_TRY(st.bind(13, std::string_view(row.bundle_version)));
  HALVESTA_TRY(st.bind_blob(14, blob));
  HALVESTA_TRY(st.bind(15, std::string_view(row.scan_trigger)));
  HALVESTA_TRY(st.bind(16, std::string_view(row.provider)));
  // An absent total_ms is stored as NULL, which read_scan_row turns back into an empty optional.
  if (row.total_ms) HALVESTA_TRY(st.bind(17, static_cast<int64_t>(*row.total_ms)));
  else HALVESTA_TRY(st.bind_null(17));
  return st.run();
}

core::Result<void> upsert_email(sql::Connection& c, const ScanRow& row) {
  auto st = HALVESTA_TRY(c.prepare(UPSERT_EMAIL));
  HALVESTA_TRY(st.bind(1, std::string_view(row.account_hash)));
  HALVESTA_TRY(st.bind(2, std::string_view(row.message_hash)));
  HALVESTA_TRY(st.bind(3, row.ts_unix));
  HALVESTA_TRY(st.bind(4, std::string_view(row.label)));
  return st.run();
}

core::Result<int64_t> count(sql::Connection& c, const char* query, std::string_view a, std::string_view b) {
  auto st = HALVESTA_TRY(c.prepare(query));
  HALVESTA_TRY(st.bind(1, a));
  HALVESTA_TRY(st.bind(2, b));
  // COUNT(*) always yields one row, so a missing row is an error rather than a zero.
  HALVESTA_TRY(st.expect_row());
  return st.integer(0);
}

}  // namespace

core::Result<void> record_scan(Store& s, const ScanRow& row, std::string_view result_json) {
  // Malformed JSON is reported as InvalidInput with the parser's message, before any encryption or
  // locking.
  if (auto r = check_json(result_json); !r)
    return core::Error(core::ErrorKind::InvalidInput, r.error().message()).context("scan result json");
  // Encryption and the tactics text are prepared before the lock, so the lock covers only the SQL.
  auto blob = HALVESTA_TRY(encrypt_blob(s, result_json));
  std::string tactics = tactics_text(row.tactics);

  auto guard = HALVESTA_TRY(s.lock());
  sql::Connection& c = *guard;
  // If either write fails, the early return skips commit, so neither change is committed.
  auto tx = HALVESTA_TRY(sql::Transaction::begin(c));
  HALVESTA_TRY(insert_scan(c, row, tactics, blob));
  HALVESTA_TRY(upsert_email(c, row));
  return tx.commit();
}

core::Result<std::optional<StoredScan>> scan_by_id(Store& s, std::string_view scan_id) {
  return one_scan(s, SCAN_BY_ID, [&](sql::Statement& st) { return st.bind(1, scan_id); });
}

core::Result<std::optional<StoredScan>> cached_scan(Store& s, std::string_view cache_key, std::string_view account_hash,
                                                    int64_t now_unix, int64_t max_age_secs) {
  // Saturating, so that extreme arguments give an empty window, not an overflow.
  int64_t oldest = 0;
  // With now 1000 and max age 300, oldest is 700 and scans from 700 on qualify. On overflow, a
  // positive age clamps oldest to the lowest int64 value and a negative age to the highest.
  if (__builtin_sub_overflow(now_unix, max_age_secs, &oldest))
    oldest = max_age_secs > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return one_scan(s, CACHED_SCAN, [&](sql::Statement& st) -> core::Result<void> {
    HALVESTA_TRY(st.bind(1, cache_key));
    HALVESTA_TRY(st.bind(2, account_hash));
    return st.bind(3, oldest);
  });
}

core::Result<std::vector<std::pair<ScanRow, int64_t>>> scans_after(Store& s, int64_t after, int64_t limit) {
  std::vector<std::pair<ScanRow, int64_t>> out;
  // The lock is held for the whole page. A row failing to read fails the call, and the id from
  // column 17 is the cursor for the next call.
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(guard->prepare(SCANS_AFTER));
  HALVESTA_TRY(st.bind(1, after));
  HALVESTA_TRY(st.bind(2, clamp_limit(limit)));
  for (;;) {
    auto step = HALVESTA_TRY(st.step());
    if (step == sql::Step::Done) break;
    auto row = HALVESTA_TRY(read_scan_row(st, nullptr));
    auto id = HALVESTA_TRY(st.integer(COLUMN_COUNT));
    out.emplace_back(std::move(row), id);
  }
  return out;
}

core::Result<std::vector<FeedbackExport>> feedback_after(Store& s, int64_t after, int64_t limit) {
  std::vector<FeedbackExport> out;
  auto guard = HALVESTA_TRY(s.lock());
  auto st = HALVESTA_TRY(guard->prepare(FEEDBACK_AFTER));
  HALVESTA_TRY(st.bind(1, after));
  HALVESTA_TRY(st.bind(2, clamp_limit(limit)));
  for (;;) {
    auto step = HALVESTA_TRY(st.step());
    if (step == sql::Step::Done) break;
    FeedbackExport f;
    // f.id, not the scan's rowid, is the cursor to pass as the next after.
    f.scan = HALVESTA_TRY(read_scan_row(st, nullptr));
    f.id = HALVESTA_TRY(st.integer(COLUMN_COUNT));
    f.action = HALVESTA_TRY(st.text(COLUMN_COUNT + 1));
    out.push_back(std::move(f));
  }
  return out;
}

SenderHashes sender_hashes(const Store& s, std::string_view address, std::string_view display_name) {
  std::string addr = fold_identifier(address);
  std::string name = fold_identifier(display_name);
  size_t at = addr.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : addr.substr(at + 1);
  return {hmac_hex(s, addr), hmac_hex(s, name), hmac_hex(s, domain)};
}

core::Result<SenderHistory> lookup_sender_history(Store& s, std::string_view address, std::string_view display_name,
                                                  std::string_view message_hash) {
  SenderHashes h = sender_hashes(s, address, display_name);
  // A display name of only white space skips the name check, and name_seen_other_domain stays
  // false.
  bool has_name = !core::text::trim_white_space(display_name).empty();
  SenderHistory out;
  auto guard = HALVESTA_TRY(s.lock());
  auto prior = HALVESTA_TRY(count(*guard, COUNT_PRIOR_MESSAGES, h.addr_hash, message_hash));
  int64_t n = prior;
  // Clamps into uint32_t: a negative count gives 0, and one above UINT32_MAX gives UINT32_MAX.
  out.prior_message_count = n <= 0 ? 0 : n > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(n);
  out.first_contact = out.prior_message_count == 0;
  if (has_name) {
    auto other = HALVESTA_TRY(count(*guard, COUNT_NAME_OTHER_DOMAIN, h.name_hash, h.domain_hash));
    out.name_seen_other_domain = other > 0;
  }
  return out;
}

core::Result<void> record_sender(Store& s, std::string_view address, std::string_view display_name,
                                 std::string_view message_hash, int64_t ts_unix) {
  SenderHashes h = sender_hashes(s, address, display_name);
  auto guard = HALVESTA_TRY(s.lock());
  // Only hashes are bound. Repeating an address and message adds nothing when message_hash is
  // non-empty, but with an empty message_hash each call adds another row.
  auto st = HALVESTA_TRY(guard->prepare(INSERT_SENDER));
  HALVESTA_TRY(st.bind(1, std::string_view(h.addr_hash)));
  HALVESTA_TRY(st.bind(2, std::string_view(h.name_hash)));
  HALVESTA_TRY(st.bind(3, std::string_view(h.domain_hash)));
  HALVESTA_TRY(st.bind(4, ts_unix));
  HALVESTA_TRY(st.bind(5, message_hash));
  return st.run();
}

}  // namespace store
