// rdragent: the users table.
#include "users_table.h"

#include <sqlite3.h>

#include <set>

#include "store.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

const char* kUsersSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users(
  kind TEXT NOT NULL, id TEXT NOT NULL, extended INTEGER NOT NULL, record TEXT NOT NULL,
  updated_at TEXT NOT NULL, PRIMARY KEY(kind, id));
CREATE TABLE IF NOT EXISTS user_groups(
  kind TEXT NOT NULL, user_id TEXT NOT NULL, group_name TEXT NOT NULL,
  PRIMARY KEY(group_name, kind, user_id));
CREATE INDEX IF NOT EXISTS user_groups_user ON user_groups(kind, user_id);
CREATE TABLE IF NOT EXISTS users_version(one INTEGER PRIMARY KEY CHECK(one = 1), version INTEGER NOT NULL);
INSERT OR IGNORE INTO users_version(one, version) VALUES(1, 0);
)SQL";

class Query {
public:
    Query(sqlite3* db, const char* sql) { m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK; }
    ~Query() { sqlite3_finalize(m_stmt); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    Query& Text(int i, const std::string& v) {
        sqlite3_bind_text(m_stmt, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Query& Int(int i, int64_t v) {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    int Step() { return m_ok ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    bool Done() { return Step() == SQLITE_DONE; }
    std::string Column(int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, i))) : std::string();
    }
    int64_t Int64(int i) { return sqlite3_column_int64(m_stmt, i); }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_ok = false;
};

constexpr const char* kHand = "hand";

}  // namespace

std::unique_ptr<UsersTable> UsersTable::Open(const std::string& path, std::string& error) {
    std::unique_ptr<UsersTable> t(new UsersTable());
    if (sqlite3_open_v2(path.c_str(), &t->m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        error = path + ": " + (t->m_db ? sqlite3_errmsg(t->m_db) : "cannot open");
        return nullptr;
    }
    sqlite3_busy_timeout(t->m_db, 5000);
    if (!t->Exec("PRAGMA synchronous=FULL", error) || !t->Exec(kUsersSchema, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    return t;
}

UsersTable::~UsersTable() { sqlite3_close(m_db); }

bool UsersTable::Exec(const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        error = msg ? msg : sqlite3_errmsg(m_db);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool UsersTable::Fail(std::string& error) {
    if (error.empty()) error = sqlite3_errmsg(m_db);
    std::string ignored;
    Exec("ROLLBACK", ignored);
    return false;
}

bool UsersTable::Bump(std::string& error) {
    Query q(m_db, "UPDATE users_version SET version = version + 1 WHERE one = 1");
    if (!q.Done()) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

bool UsersTable::Version(int64_t& version, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Query q(m_db, "SELECT version FROM users_version WHERE one = 1");
    if (q.Step() != SQLITE_ROW) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    version = q.Int64(0);
    return true;
}

bool UsersTable::GroupUsers(const std::vector<std::string>& groups, std::map<std::string, TableUser>& users,
                            int64_t& version, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    users.clear();
    if (!Exec("BEGIN", error)) return false;
    {
        Query v(m_db, "SELECT version FROM users_version WHERE one = 1");
        if (v.Step() != SQLITE_ROW) return Fail(error);
        version = v.Int64(0);
    }
    for (const auto& group : groups) {
        Query q(m_db,
                "SELECT u.id, u.extended, u.record FROM user_groups g JOIN users u ON u.kind = g.kind AND u.id = "
                "g.user_id WHERE g.group_name = ?1 AND g.kind = ?2");
        q.Text(1, group).Text(2, kHand);
        for (;;) {
            const int rc = q.Step();
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return Fail(error);
            const std::string id = q.Column(0);
            if (users.count(id) != 0) continue;
            TableUser u;
            u.extended = q.Int64(1) != 0;
            try {
                Tool::UserFromJson(Tool::ParseJsonText(q.Column(2)), u.record, u.extended, "users." + id);
            } catch (const Tool::JsonFieldError& e) {
                // The field, never the value: a record holds a template.
                error = "the stored user " + id + " cannot be read: field " + e.Field();
                return Fail(error);
            }
            users.emplace(id, std::move(u));
        }
    }
    return Exec("COMMIT", error) || Fail(error);
}

bool UsersTable::Upsert(const TableUser& user, const std::string& now, std::string& error) {
    Query q(m_db,
            "INSERT INTO users(kind, id, extended, record, updated_at) VALUES(?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(kind, id) DO UPDATE SET extended = excluded.extended, record = excluded.record, "
            "updated_at = excluded.updated_at WHERE users.record <> excluded.record OR users.extended <> "
            "excluded.extended");
    q.Text(1, kHand)
        .Text(2, user.record.pID.GetID())
        .Int(3, user.extended ? 1 : 0)
        .Text(4, Tool::UserToJson(user.record, user.extended).dump())
        .Text(5, now);
    if (!q.Done()) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

bool UsersTable::ReplaceGroup(const std::string& group, const Tool::UserDatabase& db, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    const std::string now = UtcNow();
    {
        Query q(m_db, "DELETE FROM user_groups WHERE group_name = ?1 AND kind = ?2");
        q.Text(1, group).Text(2, kHand);
        if (!q.Done()) return Fail(error);
    }
    for (const auto& record : db.users) {
        TableUser u{record, db.extended};
        if (!Upsert(u, now, error)) return Fail(error);
        Query m(m_db, "INSERT OR IGNORE INTO user_groups(kind, user_id, group_name) VALUES(?1, ?2, ?3)");
        m.Text(1, kHand).Text(2, record.pID.GetID()).Text(3, group);
        if (!m.Done()) return Fail(error);
    }
    {
        // A user no group holds any more is no user of the site.
        Query q(m_db,
                "DELETE FROM users WHERE NOT EXISTS (SELECT 1 FROM user_groups g WHERE g.kind = users.kind AND "
                "g.user_id = users.id)");
        if (!q.Done()) return Fail(error);
    }
    if (!Bump(error)) return Fail(error);
    return Exec("COMMIT", error) || Fail(error);
}

bool UsersTable::PutUser(const TableUser& user, const std::vector<std::string>& groups, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    const std::string id = user.record.pID.GetID();
    if (!Upsert(user, UtcNow(), error)) return Fail(error);
    {
        Query q(m_db, "DELETE FROM user_groups WHERE kind = ?1 AND user_id = ?2");
        q.Text(1, kHand).Text(2, id);
        if (!q.Done()) return Fail(error);
    }
    for (const auto& group : std::set<std::string>(groups.begin(), groups.end())) {
        Query m(m_db, "INSERT INTO user_groups(kind, user_id, group_name) VALUES(?1, ?2, ?3)");
        m.Text(1, kHand).Text(2, id).Text(3, group);
        if (!m.Done()) return Fail(error);
    }
    if (!Bump(error)) return Fail(error);
    return Exec("COMMIT", error) || Fail(error);
}

bool UsersTable::DeleteUser(const std::string& id, bool& found, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    found = false;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    {
        Query q(m_db, "DELETE FROM users WHERE kind = ?1 AND id = ?2");
        q.Text(1, kHand).Text(2, id);
        if (!q.Done()) return Fail(error);
        found = sqlite3_changes(m_db) > 0;
    }
    {
        Query q(m_db, "DELETE FROM user_groups WHERE kind = ?1 AND user_id = ?2");
        q.Text(1, kHand).Text(2, id);
        if (!q.Done()) return Fail(error);
    }
    if (found && !Bump(error)) return Fail(error);
    return Exec("COMMIT", error) || Fail(error);
}

}  // namespace Tarnwick::RdrAccess::Agent
