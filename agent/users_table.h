// rdragent: the users the site wants on its readers, and the groups they
// belong to, in the store's file.
//
// A user is kept in the form of rdrctl's user files (the JSON of one user of
// `rdrctl users export`, a hand user's or a finger user's), its templates
// among its fields: the rows are secrets, never logged. Every change to the users or their groups
// raises one change counter in the same transaction; the line loops poll it
// and put the change on the readers of the groups.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rdraccess/json/json_finger_users.h"
#include "rdraccess/json/json_hand.h"
#include "sql_db.h"

namespace Tarnwick::RdrAccess::Agent {

// A hand user of the table: its record and whether the record carries the
// extended data (an Oriole reader's).
struct TableUser {
    KYR_EXT_USER_RECORD record;
    bool extended = false;
};

// The record as a reader keeps it: packed into a data bank and read back
// (a reader keeps a threshold in tens, from 30 to 250, or 0). Every field
// passes the record checks. Throws JsonFieldError naming `field` when the
// record cannot be packed.
KYR_EXT_USER_RECORD ReaderForm(const KYR_EXT_USER_RECORD& u, bool extended, const std::string& field);

// A finger user's fields as a reader is to hold them: all but those the
// reader assigns itself (its sequence number and modified flag).
std::string FingerForm(const KYR_ML_USER& u);

class UsersTable {
public:
    // The table over a connection of its own to the store (whose
    // migrations Store::Open applied).
    explicit UsersTable(std::unique_ptr<SqlDb> db) : m_db(std::move(db)) {}
    ~UsersTable();
    UsersTable(const UsersTable&) = delete;
    UsersTable& operator=(const UsersTable&) = delete;

    // The change counter: raised by every change of the users or groups.
    // False with `error` when the store cannot be read.
    bool Version(int64_t& version, std::string& error);

    // The users of any of `groups`, by identifier, and the counter they were
    // read at (one read transaction).
    bool GroupUsers(const std::vector<std::string>& groups, std::map<std::string, TableUser>& users,
                    int64_t& version, std::string& error);

    // Makes `group` hold exactly the users of `db`: users of the file are
    // added or replaced, users of the group that the file does not name
    // leave the group (and the table, when no group holds them any more).
    // One transaction: on failure the table is as it was.
    bool ReplaceGroup(const std::string& group, const Tool::UserDatabase& db, std::string& error);

    // The same for the finger users of a group (each with its templates).
    bool ReplaceFingerGroup(const std::string& group, const std::vector<KYR_ML_USER>& users, std::string& error);
    bool GroupFingerUsers(const std::vector<std::string>& groups, std::map<std::string, KYR_ML_USER>& users,
                          int64_t& version, std::string& error);

    // Adds or replaces one user and makes it a member of `groups` (only).
    bool PutUser(const TableUser& user, const std::vector<std::string>& groups, std::string& error);

    // Removes a hand user ("hand") or a finger user ("finger") from the
    // table and from every group; `found` tells whether it was there.
    bool DeleteUser(const std::string& kind, const std::string& id, bool& found, std::string& error);

private:
    struct Row {
        std::string id;
        bool extended = false;
        std::string record;  // JSON
    };
    bool ReplaceRows(const std::string& group, const char* kind, const std::vector<Row>& rows, std::string& error);
    // The rows of `kind` in any of `groups` by identifier (the first group's
    // where two hold one), read after the counter, in one transaction.
    bool Rows(const std::vector<std::string>& groups, const char* kind, std::map<std::string, Row>& rows,
              int64_t& version, std::string& error);
    bool InTransaction(std::string& error, const std::function<bool()>& body);
    bool Bump(std::string& error);
    bool Upsert(const char* kind, const Row& row, const std::string& now, std::string& error);

    std::mutex m_mutex;  // one call on the connection at a time
    std::unique_ptr<SqlDb> m_db;
};

}  // namespace Tarnwick::RdrAccess::Agent
