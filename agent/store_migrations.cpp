// rdragent: the store's migrations.
#include "store_migrations.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

// A key of PostgreSQL's advisory locks held while an agent migrates.
constexpr int64_t kMigrationLock = 0x7264726167656e74;  // "rdragent"

// Migrate walks this list as it stands and does not sort it, so the entries must be in the order
// they are to be applied. The version number is what marks an entry as done. The text must be
// valid on both engines once the placeholders in braces are filled in.
const std::vector<Migration> kMigrations = {
    {1, "punches, last records, readers, events and the outbox", R"SQL(
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS punches(
  id {id}, site TEXT NOT NULL, line TEXT NOT NULL, address INTEGER NOT NULL,
  time TEXT NOT NULL, format INTEGER NOT NULL, event TEXT NOT NULL, user_id TEXT,
  record {blob} NOT NULL, received_at TEXT NOT NULL, key TEXT NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS punches_reader ON punches(line, address, id);
CREATE TABLE IF NOT EXISTS last_record(
  line TEXT NOT NULL, address INTEGER NOT NULL, record {blob} NOT NULL, punch_id BIGINT NOT NULL,
  PRIMARY KEY(line, address));
CREATE TABLE IF NOT EXISTS readers(
  line TEXT NOT NULL, address INTEGER NOT NULL, family TEXT, model TEXT, serial_number TEXT,
  last_seen TEXT, last_status TEXT, last_error TEXT, clock_drift {real}, clock_set_at TEXT,
  PRIMARY KEY(line, address));
CREATE TABLE IF NOT EXISTS events(
  id {id}, site TEXT NOT NULL, line TEXT NOT NULL, address INTEGER NOT NULL,
  time TEXT, kind TEXT NOT NULL, detail TEXT, received_at TEXT NOT NULL, key TEXT NOT NULL UNIQUE);
-- The publisher sends the rows above the last id it sent on a connection:
-- an outbox id is never taken again once its row is gone.
CREATE TABLE IF NOT EXISTS outbox(
  id {serial}, topic TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL);
)SQL"},
    {2, "agents and line owners of a shared store", R"SQL(
CREATE TABLE IF NOT EXISTS agents(
  id TEXT PRIMARY KEY, heartbeat_ms BIGINT NOT NULL, started_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS line_owners(
  line TEXT PRIMARY KEY, epoch BIGINT NOT NULL, agent TEXT NOT NULL, since TEXT NOT NULL);
)SQL"},
    {3, "the users the readers of each group hold", R"SQL(
-- A user's record in the JSON of rdrctl's user files, its template among
-- its fields (a secret).
CREATE TABLE IF NOT EXISTS users(
  kind TEXT NOT NULL, id TEXT NOT NULL, extended INTEGER NOT NULL, record TEXT NOT NULL,
  updated_at TEXT NOT NULL, PRIMARY KEY(kind, id));
CREATE TABLE IF NOT EXISTS user_groups(
  kind TEXT NOT NULL, user_id TEXT NOT NULL, group_name TEXT NOT NULL,
  PRIMARY KEY(group_name, kind, user_id));
CREATE INDEX IF NOT EXISTS user_groups_user ON user_groups(kind, user_id);
-- Raised by every change of the users or their groups; the line loops poll it.
CREATE TABLE IF NOT EXISTS users_version(id INTEGER PRIMARY KEY CHECK (id = 1), version BIGINT NOT NULL);
INSERT INTO users_version(id, version) VALUES(1, 0) ON CONFLICT DO NOTHING;
)SQL"},
};

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void Replace(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

const std::vector<Migration>& Migrations() { return kMigrations; }

std::string MigrationSql(const Migration& m, SqlEngine engine) {
    std::string s = m.sql;
    const bool pg = engine == SqlEngine::Postgres;
    Replace(s, "{id}", pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY");
    // SQLite may give a plain INTEGER PRIMARY KEY the id of a deleted last row again. With the
    // outbox emptied after id 50, new rows could restart at 1, and a publisher asking for ids
    // above 50 would miss them. AUTOINCREMENT prevents that.
    Replace(s, "{serial}", pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT");
    Replace(s, "{blob}", pg ? "BYTEA" : "BLOB");
    Replace(s, "{real}", pg ? "DOUBLE PRECISION" : "REAL");
    return s;
}

bool Migrate(SqlDb& db, std::string& error) {
    // Made ahead of the loop, since each round queries it to learn whether its migration was
    // applied.
    if (!db.ExecScript("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)",
                       error)) {
        // Two agents making the table at once on PostgreSQL: one of them
        // loses the race, and finds it made.
        std::string again;
        // The probe writes to `again`, so if the table really is missing the caller still gets the
        // error of the CREATE.
        if (!db.ExecScript("SELECT 1 FROM schema_version LIMIT 1", again)) return false;
    }
    for (const Migration& m : kMigrations) {
        if (!db.Begin(error)) return false;
        // Puts the migration's number and name in front of the database's message, as in
        // "migration 2 (agents and line owners of a shared store): ...", and ends the open
        // transaction. Every failure after Begin has to leave through it.
        const auto fail = [&](const std::string& what) {
            error = "migration " + std::to_string(m.version) + " (" + m.what + "): " + what + error;
            db.Rollback();
            return false;
        };
        // Has to come before the count below. Otherwise two agents could both count 0 and both run
        // the script. The lock lasts until the commit or rollback, so the second agent waits here
        // and then counts 1.
        if (db.Engine() == SqlEngine::Postgres &&
            !db.Exec("SELECT pg_advisory_xact_lock($1)", {SqlParam(kMigrationLock)}, error)) {
            return fail("");
        }
        SqlRows rows;
        if (!db.Exec("SELECT COUNT(*) FROM schema_version WHERE version = $1", {SqlParam(m.version)}, &rows, error)) {
            return fail("");
        }
        // Already applied: nothing was written, so the rollback only ends the transaction and, on
        // PostgreSQL, gives up the lock for the next agent.
        if (!rows.empty() && rows[0].Int(0) > 0) {
            db.Rollback();
            continue;
        }
        // Both engines can roll back DDL, so the tables and the version row below appear together
        // or not at all. After a failure the next start tries the same migration again, and the
        // ones committed before it stay.
        if (!db.ExecScript(MigrationSql(m, db.Engine()), error)) return fail("");
        if (!db.Exec("INSERT INTO schema_version(version, applied_at) VALUES($1, CURRENT_TIMESTAMP)",
                     {SqlParam(m.version)}, error)) {
            return fail("");
        }
        if (!db.Commit(error)) return fail("");
    }
    return true;
}

}  // namespace Tarnwick::RdrAccess::Agent
