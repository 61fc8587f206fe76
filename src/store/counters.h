#pragma once
// Counter tables that keep the label totals and the per-provider table at a
// few rows, so that the statistics read a handful of rows instead of every
// e-mail and every scan. Triggers on `emails` and `scans` keep them exact on
// every insert, update and delete, whichever statement or handle writes.
//
//   email_label_counts(label, emails): e-mails by their current label.
//   provider_counts(provider, emails, flagged): per non-empty provider, the
//     e-mails (rows of `emails`) with at least one scan from that provider,
//     and how many of them are flagged (label != 'safe'). Rows may drop to 0.
//
// The latest scan time of a provider is not kept: it is read through the
// index scans_by_provider_time.
//
// A scan recorded again under the same scan_id replaces the old row; SQLite
// fires the delete triggers for such a replaced row only with
// "PRAGMA recursive_triggers = ON", which every store connection sets.
#include "core/error.h"
#include "store/sqlite.h"

namespace store {

// Creates the counter tables and their triggers and fills them from the rows
// already stored, in one transaction; does nothing when all of them exist.
// An incomplete set (a trigger dropped with its table) is rebuilt whole.
core::Result<void> ensure_counters(sql::Connection& c);

namespace schema {

inline constexpr const char* COUNTER_TABLES =
    "CREATE TABLE email_label_counts (label TEXT PRIMARY KEY, emails INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE provider_counts ("
    "provider TEXT PRIMARY KEY, emails INTEGER NOT NULL, flagged INTEGER NOT NULL) WITHOUT ROWID;";

// Every trigger adds signed amounts through these upserts.
#define STORE_ADD_LABEL " ON CONFLICT (label) DO UPDATE SET emails = emails + excluded.emails;"
#define STORE_ADD_PROVIDER \
  " ON CONFLICT (provider) DO UPDATE SET emails = emails + excluded.emails, flagged = flagged + excluded.flagged;"

// Membership of an e-mail under a provider changes when its first scan from
// that provider arrives or its last one goes, and only while the e-mail has
// its row in `emails`. The AFTER triggers see the table with the row already
// changed, so "no other scan" is asked of the current rows.
inline constexpr const char* COUNTER_TRIGGERS =
    // `emails`
    "CREATE TRIGGER emails_counts_insert AFTER INSERT ON emails BEGIN "
    "INSERT INTO email_label_counts (label, emails) VALUES (NEW.label, 1)" STORE_ADD_LABEL
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT DISTINCT provider, 1, NEW.label != 'safe' FROM scans "
    "WHERE account_hash = NEW.account_hash AND message_hash = NEW.message_hash AND provider != ''" STORE_ADD_PROVIDER
    "END;"
    "CREATE TRIGGER emails_counts_delete AFTER DELETE ON emails BEGIN "
    "INSERT INTO email_label_counts (label, emails) VALUES (OLD.label, -1)" STORE_ADD_LABEL
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT DISTINCT provider, -1, -(OLD.label != 'safe') FROM scans "
    "WHERE account_hash = OLD.account_hash AND message_hash = OLD.message_hash AND provider != ''" STORE_ADD_PROVIDER
    "END;"
    "CREATE TRIGGER emails_counts_relabel AFTER UPDATE OF label ON emails WHEN OLD.label IS NOT NEW.label BEGIN "
    "INSERT INTO email_label_counts (label, emails) VALUES (OLD.label, -1)" STORE_ADD_LABEL
    "INSERT INTO email_label_counts (label, emails) VALUES (NEW.label, 1)" STORE_ADD_LABEL
    "END;"
    "CREATE TRIGGER emails_counts_update AFTER UPDATE OF account_hash, message_hash, label ON emails "
    "WHEN OLD.account_hash IS NOT NEW.account_hash OR OLD.message_hash IS NOT NEW.message_hash "
    "OR (OLD.label != 'safe') IS NOT (NEW.label != 'safe') BEGIN "
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT DISTINCT provider, -1, -(OLD.label != 'safe') FROM scans "
    "WHERE account_hash = OLD.account_hash AND message_hash = OLD.message_hash AND provider != ''" STORE_ADD_PROVIDER
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT DISTINCT provider, 1, NEW.label != 'safe' FROM scans "
    "WHERE account_hash = NEW.account_hash AND message_hash = NEW.message_hash AND provider != ''" STORE_ADD_PROVIDER
    "END;"
    // `scans`
    "CREATE TRIGGER scans_counts_insert AFTER INSERT ON scans WHEN NEW.provider != '' BEGIN "
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT NEW.provider, 1, e.label != 'safe' FROM emails AS e "
    "WHERE e.account_hash = NEW.account_hash AND e.message_hash = NEW.message_hash "
    "AND NOT EXISTS (SELECT 1 FROM scans AS o WHERE o.provider = NEW.provider "
    "AND o.account_hash = NEW.account_hash AND o.message_hash = NEW.message_hash AND o.rowid != NEW.rowid)"
    STORE_ADD_PROVIDER
    "END;"
    "CREATE TRIGGER scans_counts_delete AFTER DELETE ON scans WHEN OLD.provider != '' BEGIN "
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT OLD.provider, -1, -(e.label != 'safe') FROM emails AS e "
    "WHERE e.account_hash = OLD.account_hash AND e.message_hash = OLD.message_hash "
    "AND NOT EXISTS (SELECT 1 FROM scans AS o WHERE o.provider = OLD.provider "
    "AND o.account_hash = OLD.account_hash AND o.message_hash = OLD.message_hash)" STORE_ADD_PROVIDER
    "END;"
    "CREATE TRIGGER scans_counts_update AFTER UPDATE OF provider, account_hash, message_hash ON scans "
    "WHEN OLD.provider IS NOT NEW.provider OR OLD.account_hash IS NOT NEW.account_hash "
    "OR OLD.message_hash IS NOT NEW.message_hash BEGIN "
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT OLD.provider, -1, -(e.label != 'safe') FROM emails AS e "
    "WHERE OLD.provider != '' AND e.account_hash = OLD.account_hash AND e.message_hash = OLD.message_hash "
    "AND NOT EXISTS (SELECT 1 FROM scans AS o WHERE o.provider = OLD.provider "
    "AND o.account_hash = OLD.account_hash AND o.message_hash = OLD.message_hash)" STORE_ADD_PROVIDER
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT NEW.provider, 1, e.label != 'safe' FROM emails AS e "
    "WHERE NEW.provider != '' AND e.account_hash = NEW.account_hash AND e.message_hash = NEW.message_hash "
    "AND NOT EXISTS (SELECT 1 FROM scans AS o WHERE o.provider = NEW.provider "
    "AND o.account_hash = NEW.account_hash AND o.message_hash = NEW.message_hash AND o.rowid != NEW.rowid)"
    STORE_ADD_PROVIDER
    "END;";

#undef STORE_ADD_LABEL
#undef STORE_ADD_PROVIDER

inline constexpr const char* COUNTER_OBJECTS[] = {
    "email_label_counts",    "provider_counts",     "emails_counts_insert", "emails_counts_delete",
    "emails_counts_relabel", "emails_counts_update", "scans_counts_insert",  "scans_counts_delete",
    "scans_counts_update",
};

inline constexpr const char* DROP_COUNTERS =
    "DROP TRIGGER IF EXISTS emails_counts_insert; DROP TRIGGER IF EXISTS emails_counts_delete;"
    "DROP TRIGGER IF EXISTS emails_counts_relabel; DROP TRIGGER IF EXISTS emails_counts_update;"
    "DROP TRIGGER IF EXISTS scans_counts_insert; DROP TRIGGER IF EXISTS scans_counts_delete;"
    "DROP TRIGGER IF EXISTS scans_counts_update;"
    "DROP TABLE IF EXISTS email_label_counts; DROP TABLE IF EXISTS provider_counts;";

// The counts of the rows stored before the triggers existed.
inline constexpr const char* FILL_COUNTERS =
    "INSERT INTO email_label_counts (label, emails) SELECT label, COUNT(*) FROM emails GROUP BY label;"
    "INSERT INTO provider_counts (provider, emails, flagged) "
    "SELECT g.provider, COUNT(*), COALESCE(SUM(e.label != 'safe'), 0) FROM ("
    "SELECT DISTINCT provider, account_hash, message_hash FROM scans WHERE provider != '') AS g "
    "JOIN emails AS e ON e.account_hash = g.account_hash AND e.message_hash = g.message_hash "
    "GROUP BY g.provider;";

}  // namespace schema
}  // namespace store
