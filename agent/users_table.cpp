// rdragent: the users table.
#include "users_table.h"

#include <set>

#include "rdraccess/errors.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/validators.h"
#include "store.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

constexpr const char* kHand = "hand";
constexpr const char* kFinger = "finger";

}  // namespace

KYR_EXT_USER_RECORD ReaderForm(const KYR_EXT_USER_RECORD& u, bool extended, const std::string& field) {
    CKyrDataBank bank;
    bank.SetReaderFamily(extended ? KYR_FAMILY_ORIOLE : KYR_FAMILY_KESTREL);
    KYR_EXT_USER_RECORD copy = u;
    try {
        const bool ok = extended ? bank.AppendExtendedUser(copy) : bank.AppendBasicUser(static_cast<KYR_USER_RECORD&>(copy));
        if (!ok) throw Tool::JsonFieldError(field, "cannot be stored in a data bank");
    } catch (const CKyrDataErrorException& e) {
        throw Tool::JsonFieldError(field, std::string("refused by the reader's field check ") +
                                              KyrDataErrorName(e.GetDataError()));
    }
    KYR_EXT_USER_RECORD out;
    if (extended) {
        auto back = bank.GetExtendedUserAt(0);
        if (!back) throw Tool::JsonFieldError(field, "cannot be read back from a data bank");
        out = *back;
    } else {
        auto back = bank.GetBasicUserAt(0);
        if (!back) throw Tool::JsonFieldError(field, "cannot be read back from a data bank");
        static_cast<KYR_USER_RECORD&>(out) = *back;
    }
    return out;
}

std::string FingerForm(const KYR_ML_USER& u) {
    Tool::Json j = Tool::MLUserToJson(u, true);
    j.erase("seqNum");
    j.erase("dirty");
    return j.dump();
}

UsersTable::~UsersTable() = default;

bool UsersTable::InTransaction(std::string& error, const std::function<bool()>& body) {
    if (!m_db->Begin(error)) return false;
    if (!body() || !m_db->Commit(error)) {
        m_db->Rollback();
        return false;
    }
    return true;
}

bool UsersTable::Bump(std::string& error) {
    return m_db->Exec("UPDATE users_version SET version = version + 1 WHERE id = 1", {}, error);
}

bool UsersTable::Version(int64_t& version, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SqlRows rows;
    if (!m_db->Exec("SELECT version FROM users_version WHERE id = 1", {}, &rows, error)) return false;
    if (rows.empty()) {
        error = "the users_version row is missing";
        return false;
    }
    version = rows[0].Int(0);
    return true;
}

bool UsersTable::Rows(const std::vector<std::string>& groups, const char* kind, std::map<std::string, Row>& out,
                      int64_t& version, std::string& error) {
    out.clear();
    return InTransaction(error, [&] {
        // The counter first: rows read after it are at least as new as it
        // says, so a change committed in between is put again, never missed.
        SqlRows rows;
        if (!m_db->Exec("SELECT version FROM users_version WHERE id = 1", {}, &rows, error)) return false;
        if (rows.empty()) {
            error = "the users_version row is missing";
            return false;
        }
        version = rows[0].Int(0);
        for (const auto& group : groups) {
            rows.clear();
            if (!m_db->Exec("SELECT u.id, u.extended, u.record FROM user_groups g JOIN users u ON u.kind = g.kind AND "
                            "u.id = g.user_id WHERE g.group_name = $1 AND g.kind = $2 ORDER BY u.id",
                            {group, kind}, &rows, error)) {
                return false;
            }
            for (const auto& row : rows) out.emplace(row.Text(0), Row{row.Text(0), row.Int(1) != 0, row.Text(2)});
        }
        return true;
    });
}

bool UsersTable::GroupUsers(const std::vector<std::string>& groups, std::map<std::string, TableUser>& users,
                            int64_t& version, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    users.clear();
    std::map<std::string, Row> rows;
    if (!Rows(groups, kHand, rows, version, error)) return false;
    for (const auto& [id, row] : rows) {
        TableUser u;
        u.extended = row.extended;
        try {
            Tool::UserFromJson(Tool::ParseJsonText(row.record), u.record, u.extended, "users." + id);
        } catch (const Tool::JsonFieldError& e) {
            // The field, never the value: a record holds a template.
            error = "the stored user " + id + " cannot be read: field " + e.Field();
            return false;
        }
        users.emplace(id, std::move(u));
    }
    return true;
}

bool UsersTable::GroupFingerUsers(const std::vector<std::string>& groups, std::map<std::string, KYR_ML_USER>& users,
                                  int64_t& version, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    users.clear();
    std::map<std::string, Row> rows;
    if (!Rows(groups, kFinger, rows, version, error)) return false;
    for (const auto& [id, row] : rows) {
        KYR_ML_USER u;
        try {
            Tool::MLUserFromJson(Tool::ParseJsonText(row.record), u, "users." + id);
        } catch (const Tool::JsonFieldError& e) {
            error = "the stored finger user " + id + " cannot be read: field " + e.Field();
            return false;
        }
        users.emplace(id, std::move(u));
    }
    return true;
}

bool UsersTable::Upsert(const char* kind, const Row& row, const std::string& now, std::string& error) {
    return m_db->Exec(
        "INSERT INTO users(kind, id, extended, record, updated_at) VALUES($1, $2, $3, $4, $5) "
        "ON CONFLICT(kind, id) DO UPDATE SET extended = excluded.extended, record = excluded.record, "
        "updated_at = excluded.updated_at WHERE users.record <> excluded.record OR users.extended <> excluded.extended",
        {kind, row.id, row.extended ? 1 : 0, row.record, now}, error);
}

bool UsersTable::ReplaceRows(const std::string& group, const char* kind, const std::vector<Row>& rows,
                             std::string& error) {
    const std::string now = UtcNow();
    return InTransaction(error, [&] {
        if (!m_db->Exec("DELETE FROM user_groups WHERE group_name = $1 AND kind = $2", {group, kind}, error)) {
            return false;
        }
        for (const auto& row : rows) {
            if (!Upsert(kind, row, now, error)) return false;
            if (!m_db->Exec("INSERT INTO user_groups(kind, user_id, group_name) VALUES($1, $2, $3) "
                            "ON CONFLICT DO NOTHING",
                            {kind, row.id, group}, error)) {
                return false;
            }
        }
        // A user no group holds any more is no user of the site.
        return m_db->Exec("DELETE FROM users WHERE NOT EXISTS (SELECT 1 FROM user_groups g WHERE g.kind = users.kind "
                          "AND g.user_id = users.id)",
                          {}, error) &&
               Bump(error);
    });
}

bool UsersTable::ReplaceGroup(const std::string& group, const Tool::UserDatabase& db, std::string& error) {
    std::vector<Row> rows;
    for (const auto& u : db.users) {
        rows.push_back(Row{u.pID.GetID(), db.extended, Tool::UserToJson(u, db.extended).dump()});
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReplaceRows(group, kHand, rows, error);
}

bool UsersTable::ReplaceFingerGroup(const std::string& group, const std::vector<KYR_ML_USER>& users,
                                    std::string& error) {
    std::vector<Row> rows;
    for (const auto& u : users) {
        rows.push_back(Row{u.pUserHeader.pID.GetID(), false, Tool::MLUserToJson(u, true).dump()});
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReplaceRows(group, kFinger, rows, error);
}

bool UsersTable::PutUser(const TableUser& user, const std::vector<std::string>& groups, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Row row{user.record.pID.GetID(), user.extended, Tool::UserToJson(user.record, user.extended).dump()};
    return InTransaction(error, [&] {
        if (!Upsert(kHand, row, UtcNow(), error) ||
            !m_db->Exec("DELETE FROM user_groups WHERE kind = $1 AND user_id = $2", {kHand, row.id}, error)) {
            return false;
        }
        for (const auto& group : std::set<std::string>(groups.begin(), groups.end())) {
            if (!m_db->Exec("INSERT INTO user_groups(kind, user_id, group_name) VALUES($1, $2, $3)",
                            {kHand, row.id, group}, error)) {
                return false;
            }
        }
        return Bump(error);
    });
}

bool UsersTable::DeleteUser(const std::string& kind, const std::string& id, bool& found, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    found = false;
    return InTransaction(error, [&] {
        SqlRows rows;
        if (!m_db->Exec("SELECT COUNT(*) FROM users WHERE kind = $1 AND id = $2", {kind, id}, &rows, error)) {
            return false;
        }
        found = !rows.empty() && rows[0].Int(0) > 0;
        if (!found) return true;
        return m_db->Exec("DELETE FROM user_groups WHERE kind = $1 AND user_id = $2", {kind, id}, error) &&
               m_db->Exec("DELETE FROM users WHERE kind = $1 AND id = $2", {kind, id}, error) && Bump(error);
    });
}

}  // namespace Tarnwick::RdrAccess::Agent
