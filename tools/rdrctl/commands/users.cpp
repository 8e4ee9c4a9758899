// rdrctl users: the user database of a reader, the hand readers' actions
// here, the finger readers' in finger_users.cpp.
#include <CLI/CLI.hpp>

#include "tools/rdrctl/commands/backup.h"
#include "tools/rdrctl/commands/finger_users.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/commands/user_banks.h"
#include "tools/rdrctl/commands/user_files.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

struct UsersOptions {
    std::string id;
    std::string file;
};

int UsersList(Context& ctx) {
    InstallInterruptHandlers();
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        const UserDatabase db = ReadUserDatabase(r, false, ctx.err, ctx.line.familyGiven);
        Json list = Json::array();
        std::string text;
        for (const auto& u : db.users) {
            Json j{{"id", u.pID.GetID()},
                   {"authorityLevel", UserToJson(u, false)["authorityLevel"]},
                   {"timeZone", u.timeZone},
                   {"rejectThreshold", u.rejectThreshold}};
            if (db.extended) j["name"] = u.pXUD.pName.Get();
            text += u.pID.GetID() + "  authority " + j["authorityLevel"].get<std::string>() + "  time zone " +
                    std::to_string(u.timeZone) + (db.extended ? "  " + u.pXUD.pName.Get() : "") + "\n";
            list.push_back(j);
        }
        text += std::to_string(db.users.size()) + " user(s) on " + Who(r) + "\n";
        Print(ctx, Json{{"address", r.GetAddress()}, {"count", db.users.size()}, {"users", list}}, text);
    });
}

int UsersGet(Context& ctx, const std::string& idText) {
    const KYR_ID id = ParseId(idText);
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        const bool ext = r.GetFamily() == KYR_FAMILY_ORIOLE;
        KYR_EXT_USER_RECORD u;
        const int32_t ok = ext ? r.CmdGetExtUser(id, u) : r.CmdGetUser(id, u);
        // A reader without the user answers with a short status ("unable to
        // complete") where the record would be; any other failure is the
        // line's or the reader's and is reported as such.
        const bool unable = r.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE;
        const KYR_ERROR err = r.GetError();
        if (ok != 1 && unable && (err == KYR_ERROR_NONE || err == KYR_ERROR_SHORTRSP || err == KYR_ERROR_WRONGTYPE)) {
            throw ReaderFailure("users get: " + Who(r) + ": no user " + id.GetID(), 0, 0, 0);
        }
        Expect("users get", r, ok);
        Print(ctx, UserToJson(u, ext));
    });
}

int UsersPut(Context& ctx, const std::string& file) {
    const Json j = LoadJsonFile(file);
    const bool ext = ctx.line.family == KYR_FAMILY_ORIOLE;
    std::vector<KYR_EXT_USER_RECORD> users;
    ConvertFile(file, j, [&](const Json& v) { users = UsersFromJson(v, ext); });
    std::vector<std::string> ids;
    for (const auto& u : users) ids.push_back(u.pID.GetID());
    RefuseRepeatedIds(file, ids);
    InstallInterruptHandlers();
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        Progress bar(!ctx.json, ctx.err, "writing users", "user", users.size());
        for (size_t i = 0; i < users.size(); ++i) {
            KYR_EXT_USER_RECORD& u = users[i];
            KYR_STATUS st;
            const std::string what = "users put " + u.pID.GetID();
            InterruptibleStep("users put", [&] { return PutReport(i, users.size(), ids[i]); },
                              [&] { Expect(what, r, ext ? r.CmdPutExtUser(u, &st) : r.CmdPutUserRecord(u, &st)); });
            bar.Step(i + 1);
        }
        Print(ctx, Json{{"address", r.GetAddress()}, {"written", users.size()}},
              std::to_string(users.size()) + " user(s) written to " + Who(r) + "\n");
    });
}

int UsersRemove(Context& ctx, const std::string& idText) {
    const KYR_ID id = ParseId(idText);
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        const int32_t ok = r.CmdRemoveUser(id, &st);
        // A reader refuses to remove an identifier it does not hold.
        if (ok == 1 && r.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE) {
            throw ReaderFailure("users remove " + id.GetID() + ": " + Who(r) +
                                    " answered \"unable to complete\" (reply 88): no user " + id.GetID() +
                                    " is enrolled there",
                                0, 0, 0);
        }
        Expect("users remove " + id.GetID(), r, ok);
        Print(ctx, Json{{"address", r.GetAddress()}, {"removed", id.GetID()}},
              "user " + id.GetID() + " removed from " + Who(r) + "\n");
    });
}

int UsersExport(Context& ctx, const std::string& file) {
    CheckOutputPath(file, "users export");
    InstallInterruptHandlers();
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        const UserDatabase db = ReadUserDatabase(r, !ctx.json, ctx.err, ctx.line.familyGiven);
        WriteFileText(file, UserDatabaseToJson(db).dump(2) + "\n");
        Confirm(ctx, file, Json{{"address", r.GetAddress()}, {"exported", db.users.size()}, {"file", file}},
                std::to_string(db.users.size()) + " user(s) of " + Who(r) + " exported to " + file + "\n");
    });
}

// The users of an import file: a file of `users export` keeps the records
// it names (basic or extended); a plain list of users, as `users put` takes,
// is read as the records of `extended`.
UserDatabase ImportedUsers(const std::string& file, const Json& j, bool extended) {
    UserDatabase db;
    ConvertFile(file, j, [&](const Json& v) {
        if (IsUserDatabaseFile(v)) {
            db = UserDatabaseFromJson(v);
            return;
        }
        db.extended = extended;
        db.users = UsersFromJson(v, extended);
    });
    return db;
}

// The banks of the file's users; every record is checked before anything is sent.
std::vector<std::unique_ptr<CKyrDataBank>> Banks(const std::string& file, const Json& j, const UserDatabase& db) {
    try {
        return BuildBanks(db);
    } catch (const JsonFieldError& e) {
        throw UsageError(file + ": " + FieldRefusal(e, j) + "; nothing was sent");
    }
}

int UsersImport(Context& ctx, const std::string& file) {
    InstallInterruptHandlers();
    const Json j = LoadJsonFile(file);
    UserDatabase db = ImportedUsers(file, j, ctx.line.family == KYR_FAMILY_ORIOLE);
    {
        std::vector<std::string> ids;
        for (const auto& u : db.users) ids.push_back(u.pID.GetID());
        RefuseRepeatedIds(file, ids);
    }
    std::vector<std::unique_ptr<CKyrDataBank>> banks = Banks(file, j, db);
    const std::string backup = ImportBackupPath(file);
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        // Reading the database also learns which records the reader keeps.
        const UserDatabase before = ReadUserDatabase(r, false, ctx.err, ctx.line.familyGiven);
        const bool ext = r.GetFamily() == KYR_FAMILY_ORIOLE;
        if (ext != db.extended && !IsUserDatabaseFile(j)) {
            // A plain list holds no kind of record of its own: it takes the reader's.
            db = ImportedUsers(file, j, ext);
            banks = Banks(file, j, db);
        }
        if (ext != db.extended) {
            throw UsageError(file + ": the file holds " + (db.extended ? "extended" : "basic") +
                             " user records, but " + Who(r) + " keeps " + (ext ? "extended" : "basic") +
                             " ones; nothing was written");
        }
        const std::string saved = SaveImportBackup(ctx, backup, UserDatabaseToJson(before), before.users.size(), Who(r));
        WithRestoreHint(ctx, saved, [&] { WriteUserDatabase(r, banks, db.users.size(), !ctx.json, ctx.err); });
        Print(ctx, Json{{"address", r.GetAddress()}, {"imported", db.users.size()}, {"backup", saved}},
              std::to_string(db.users.size()) + " user(s) imported into " + Who(r) + " (backup: " + saved + ")\n");
    });
}

// An action of each family that takes the option `field`.
FamilyActions With(const std::string& field, int (*hand)(Context&, const std::string&),
                   int (*finger)(Context&, const std::string&)) {
    FamilyActions a;
    if (hand != nullptr) a.hand = [&field, hand](Context& ctx) { return hand(ctx, field); };
    if (finger != nullptr) a.finger = [&field, finger](Context& ctx) { return finger(ctx, field); };
    return a;
}

}  // namespace

void RegisterUsers(Registry& reg) {
    UsersOptions& o = reg.Options<UsersOptions>();
    CLI::App* users = reg.Group(reg.Root(), "users", "Manage the reader's user database");
    reg.Command(*users, "list", "List the users", {UsersList, FingerUsersList});
    reg.Command(*users, "get", "Show one user", With(o.id, UsersGet, FingerUsersGet))
        ->add_option("ID", o.id, "User identifier")
        ->required();
    reg.Command(*users, "put", "Add or replace users from a JSON file", With(o.file, UsersPut, FingerUsersPut))
        ->add_option("FILE", o.file, "JSON file: one user, a list, or an export file")
        ->required();
    reg.Command(*users, "remove", "Remove one user", With(o.id, UsersRemove, FingerUsersRemove))
        ->add_option("ID", o.id, "User identifier")
        ->required();
    reg.Command(*users, "export", "Save the whole user database to a file (through data banks)",
                With(o.file, UsersExport, FingerUsersExport))
        ->add_option("FILE", o.file, "File to write (\"-\" for standard output)")
        ->required();
    reg.Command(*users, "import", "Replace the user database with a file's (through data banks)",
                With(o.file, UsersImport, FingerUsersImport))
        ->add_option("FILE", o.file, "File written by `users export`, or a list of users as `users put` takes")
        ->required();
    reg.Command(*users, "clear", "Remove every user of a finger reader (--family merlin)", {nullptr, FingerUsersClear});
    reg.Command(*users, "enroll", "Enrol a user's fingers on a finger reader (--family merlin)",
                With(o.id, nullptr, FingerUsersEnroll))
        ->add_option("ID", o.id, "User identifier: 1 to 25 digits and ASCII letters")
        ->required();
}

}  // namespace Tarnwick::RdrAccess::Tool
