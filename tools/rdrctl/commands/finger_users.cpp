// rdrctl: the setup and the user database of finger readers.
#include "tools/rdrctl/commands/finger_users.h"

#include <set>

#include "json_finger_users.h"
#include "tools/rdrctl/commands/backup.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/commands/user_files.h"
#include "tools/rdrctl/commands/user_banks.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// The users of a file, every one checked before the caller sends any.
std::vector<MLUserEntry> LoadUsers(const std::string& file) {
    const Json j = LoadJsonFile(file);
    std::vector<MLUserEntry> users;
    // The conversion goes through the whole document before LoadUsers returns, so a bad last entry
    // stops the command just as a bad first one does.
    ConvertFile(file, j, [&](const Json& v) { users = MLUsersFromJson(v); });
    return users;
}

// The walk ends with a NAK and not with a count. Both tests are needed, because the NAK reason
// says something about this call only when the error is a NAK.
bool IsEndOfRecords(const CKyrFingerReader& r) {
    return r.GetError() == KYR_ERROR_ML_NAK && r.GetNAKReason() == ML_NAK_EndOfUserRecords;
}


}  // namespace

int FingerUsersClear(Context& ctx) {
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS st;
        // Nothing is read or saved before the clearing; the path that keeps a backup is
        // FingerUsersImport.
        ExpectFinger("users clear", r, r.CmdClearUserDB(&st));
        Print(ctx, Json{{"address", r.GetAddress()}, {"cleared", true}}, "user database of " + FingerWho(r) + " cleared\n");
    });
}

int FingerUsersEnroll(Context& ctx, const std::string& idText) {
    // Parsed before the line is opened, so a malformed identifier is refused with nothing sent.
    const KYR_ML_ID id = ParseMLId(idText);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS st;
        ExpectFinger("users enroll " + id.GetID(), r, r.CmdEnrollUser(id, &st));
        // What the reader stored: the header, and how many templates it holds.
        KYR_ML_USER u;
        // When this read fails the command reports a failure although the enrolment has already
        // succeeded; the different prefix in the message tells the two cases apart.
        ExpectFinger("users enroll: reading the user back", r, r.CmdGetUserByID(id, u, 1));
        Json j{{"address", r.GetAddress()}, {"enrolled", id.GetID()}, {"templateCount", u.pUserHeader.templateCount}};
        Print(ctx, j,
              "user " + id.GetID() + " enrolled on " + FingerWho(r) + " with " +
                  std::to_string(u.pUserHeader.templateCount) + " template(s)\n");
    });
}

size_t WalkFingerUsers(CKyrFingerReader& r, int32_t headerOnly,
                       const std::function<void(const KYR_ML_USER&)>& each) {
    // The same object is refilled for each user and passed to the callback by reference. A
    // callback that keeps the user must copy it, as the export and the import do with push_back.
    KYR_ML_USER cur;
    // Sequence numbers are 16 bits wide, so at most 65536 of them differ. The loop allows 65537
    // calls: one for each possible number and one more to receive the end-of-records NAK.
    std::set<uint16_t> seen;
    // Bounded by the most users a sequence number can tell apart.
    for (size_t n = 0; n <= 0x10000; ++n) {
        if (r.CmdGetNextUser(cur, headerOnly) != 1) {
            // n counts the users already handed over. With three users the fourth call fails with
            // n at 3, and 3 is returned; an empty database returns 0 without calling the callback.
            if (IsEndOfRecords(r)) return n;
            // Passing 0 forces the failure path, since only 1 counts as success. The message
            // numbers users from 1, so a failure on the first call names user 1.
            ExpectFinger("users: reading user " + std::to_string(n + 1), r, 0);
        }
        // The insert reports false for a number already seen. The test comes before the callback,
        // so a reader that starts over at its first user cannot put that user into a list or a
        // backup twice.
        if (!seen.insert(cur.pUserHeader.seqNum).second) {
            throw ReaderFailure("users: " + FingerWho(r) + " returned sequence number " +
                                    std::to_string(cur.pUserHeader.seqNum) + " twice; the walk was stopped",
                                KYR_ERROR_RESPONSE, 0, 0);
        }
        each(cur);
    }
    throw ReaderFailure("users: " + FingerWho(r) + " did not end its user database", KYR_ERROR_RESPONSE, 0, 0);
}

// ---------------------------------------------------------------- users

int FingerUsersList(Context& ctx) {
    InstallInterruptHandlers();
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        Json list = Json::array();
        std::string text;
        // The 1 asks for headers only, which hold all the fields listed here. Export and import
        // pass 0, because their files need the whole user.
        const size_t n = WalkFingerUsers(r, 1, [&](const KYR_ML_USER& u) {
            // Runs before this user is added, so list.size() is the number of users fully read.
            // Output is printed only after the walk, so an interrupted listing prints no partial
            // result.
            StopIfInterrupted("users list", std::to_string(list.size()) + " user(s) read; none listed");
            const KYR_ML_USER_HEADER& h = u.pUserHeader;
            list.push_back(Json{{"id", h.pID.GetID()},
                                {"seqNum", h.seqNum},
                                {"authority", h.authority},
                                {"timezone", h.timezone},
                                {"templateCount", h.templateCount}});
            text += h.pID.GetID() + "  authority " + std::to_string(h.authority) + "  time zone " +
                    std::to_string(h.timezone) + "  templates " + std::to_string(h.templateCount) + "\n";
        });
        text += std::to_string(n) + " user(s) on " + FingerWho(r) + "\n";
        Print(ctx, Json{{"address", r.GetAddress()}, {"count", n}, {"users", list}}, text);
    });
}

int FingerUsersGet(Context& ctx, const std::string& idText) {
    const KYR_ML_ID id = ParseMLId(idText);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_USER u;
        // The result is kept in a variable so that the NAK for an unknown user can get a plain
        // message of its own first; other failures, and success, go on to ExpectFinger.
        const int32_t ok = r.CmdGetUserByID(id, u);
        if (ok != 1 && r.GetError() == KYR_ERROR_ML_NAK && r.GetNAKReason() == ML_NAK_UserIDNotFound) {
            throw ReaderFailure("users get: " + FingerWho(r) + ": no user " + id.GetID(), KYR_ERROR_ML_NAK,
                                ML_NAK_UserIDNotFound, 0);
        }
        ExpectFinger("users get", r, ok);
        Print(ctx, MLUserToJson(u, true));
    });
}

int FingerUsersPut(Context& ctx, const std::string& file) {
    // Loaded and checked before the line is opened, so an error in the file leaves the reader
    // untouched.
    std::vector<MLUserEntry> users = LoadUsers(file);
    InstallInterruptHandlers();
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        for (size_t i = 0; i < users.size(); ++i) {
            MLUserEntry& e = users[i];
            KYR_ML_STATUS st;
            const std::string id = e.user.pUserHeader.pID.GetID();
            // i is also the number of users already written, which is what the interruption report
            // needs. Users are sent one at a time without a rollback: a failure on the third of
            // five leaves the first two on the reader.
            InterruptibleStep("users put", [&] { return PutReport(i, users.size(), id); }, [&] {
                // The flag is 0 when the file's entry came with templates and 1 when it holds the
                // header alone.
                ExpectFinger("users put " + id, r, r.CmdPutUser(e.user, e.withTemplates ? 0 : 1, &st));
            });
        }
        Print(ctx, Json{{"address", r.GetAddress()}, {"written", users.size()}},
              std::to_string(users.size()) + " user(s) written to " + FingerWho(r) + "\n");
    });
}

int FingerUsersRemove(Context& ctx, const std::string& idText) {
    const KYR_ML_ID id = ParseMLId(idText);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS st;
        ExpectFinger("users remove " + id.GetID(), r, r.CmdDeleteUserByID(id, &st));
        Print(ctx, Json{{"address", r.GetAddress()}, {"removed", id.GetID()}},
              "user " + id.GetID() + " removed from " + FingerWho(r) + "\n");
    });
}

int FingerUsersExport(Context& ctx, const std::string& file) {
    // Checked before the line is opened, so a long walk is not spent on a path that cannot be
    // used.
    CheckOutputPath(file, "users export");
    InstallInterruptHandlers();
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_READER_INFO info;
        ExpectFinger("users export: reading the reader's user count", r, r.CmdGetReaderInfo(info));
        std::vector<KYR_ML_USER> users;
        // usersEnrolled is used only as the total of the progress display; the walk alone decides
        // how many users are exported.
        Progress bar(!ctx.json, ctx.err, "exporting users", "user", info.usersEnrolled);
        WalkFingerUsers(r, 0, [&](const KYR_ML_USER& u) {
            StopIfInterrupted("users export", std::to_string(users.size()) + " user(s) read; nothing was written to " + file);
            users.push_back(u);
            // The cap keeps the bar within its total when the walk yields more users than the
            // reader reported: with 10 reported, the eleventh user leaves it at 10.
            bar.Step(std::min<size_t>(users.size(), info.usersEnrolled));
        });
        // Written in one go after the walk has ended, so a failure or an interruption during the
        // walk leaves the file as it was.
        WriteFileText(file, MLUsersToJson(users, true).dump(2) + "\n");
        Confirm(ctx, file, Json{{"address", r.GetAddress()}, {"exported", users.size()}, {"file", file}},
                std::to_string(users.size()) + " user(s) of " + FingerWho(r) + " exported to " + file + "\n");
    });
}

int FingerUsersImport(Context& ctx, const std::string& file) {
    InstallInterruptHandlers();
    std::vector<MLUserEntry> users = LoadUsers(file);
    // The backup path is settled before the reader is contacted, and well before its users are
    // cleared.
    const std::string backup = ImportBackupPath(file);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_READER_INFO info;
        ExpectFinger("users import: reading the reader's capacity", r, r.CmdGetReaderInfo(info));
        // This has to come before the clearing: a file that does not fit would otherwise be
        // noticed only once the old users were gone. A file of exactly userCapacity users is
        // accepted.
        if (users.size() > info.userCapacity) {
            throw UsageError(file + ": the file holds " + std::to_string(users.size()) + " users, but " +
                             FingerWho(r) + " holds at most " + std::to_string(info.userCapacity) +
                             "; nothing was sent");
        }
        std::vector<KYR_ML_USER> before;
        WalkFingerUsers(r, 0, [&](const KYR_ML_USER& u) {
            StopIfInterrupted("users import", std::to_string(before.size()) +
                                                  " user(s) of the reader read for the backup; nothing was changed");
            before.push_back(u);
        });
        // The backup must be complete before the database is cleared, because afterwards it is the
        // only copy of the old users that this command has.
        const std::string saved = SaveImportBackup(ctx, backup, MLUsersToJson(before, true), before.size(), FingerWho(r));
        // The steps that change the reader all run inside this call, so a failure among them can
        // be reported together with the path of the backup.
        WithRestoreHint(ctx, saved, [&] {
            KYR_ML_STATUS st;
            // The last point at which stopping leaves the reader as it was; the next command
            // erases its users.
            StopIfInterrupted("users import", "nothing was written; the reader's users are as they were");
            ExpectFinger("users import: clearing the user database", r, r.CmdClearUserDB(&st));
            Progress bar(!ctx.json, ctx.err, "importing users", "user", users.size());
            for (size_t i = 0; i < users.size(); ++i) {
                MLUserEntry& e = users[i];
                const std::string id = e.user.pUserHeader.pID.GetID();
                InterruptibleStep("users import",
                                  [&] { return "the reader was cleared and " + PutReport(i, users.size(), id); },
                                  [&] {
                                      ExpectFinger("users import " + id, r,
                                                   r.CmdPutUser(e.user, e.withTemplates ? 0 : 1, &st));
                                  });
                bar.Step(i + 1);
            }
        });
        Print(ctx, Json{{"address", r.GetAddress()}, {"imported", users.size()}, {"backup", saved}},
              std::to_string(users.size()) + " user(s) imported into " + FingerWho(r) + " (backup: " + saved + ")\n");
    });
}

}  // namespace Tarnwick::RdrAccess::Tool
