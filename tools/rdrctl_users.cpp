// rdrctl: the user database through data banks.
#include "rdrctl_users.h"

#include <string>

#include "rdrctl_app.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Moves a reader's users between its data banks and records in memory. On export, ReadUserDatabase
// works out the number of banks from the reader's capacity and stops at the first one that is not
// full. On import, UsersFromJson makes the records, BuildBanks packs them without gaps, and
// WriteUserDatabase clears the reader and sends the banks. The extended flag sets both the record
// layout and the slots per bank, so it must agree with the reader's family throughout.
int32_t SlotsPerBank(bool extended) {
    return extended ? CKyrDataBank::kMaxExtendedUsers : CKyrDataBank::kMaxBasicUsers;
}

KYR_FAMILY FamilyOf(bool extended) { return extended ? KYR_FAMILY_ORIOLE : KYR_FAMILY_KESTREL; }

// Asks the reader for its capacity, hands it out through the pointer and returns the banks needed
// to hold it.
size_t BankCount(CKyrHandReader& r, bool extended, uint16_t* capacity) {
    KYR_READER_INFO info;
    Expect("users: reading the reader's capacity", r, r.CmdGetReaderInfo(info));
    *capacity = info.userCap;
    const size_t per = static_cast<size_t>(SlotsPerBank(extended));
    // Rounds up: with 50 slots to a bank, 512 users would need (512 + 49) / 50 = 11 banks. A
    // capacity of 0 gives 0.
    return (static_cast<size_t>(info.userCap) + per - 1) / per;
}

}  // namespace

UserDatabase ReadUserDatabase(CKyrHandReader& r, bool progress, FILE* err) {
    UserDatabase db;
    db.extended = r.GetFamily() == KYR_FAMILY_ORIOLE;
    uint16_t capacity = 0;
    const size_t banks = BankCount(r, db.extended, &capacity);
    Progress bar(progress, err, "exporting users", "bank", banks);
    for (size_t b = 0; b < banks; ++b) {
        CKyrDataBank bank;
        bank.SetReaderFamily(FamilyOf(db.extended));
        Expect("users: reading bank " + std::to_string(b), r, r.CmdGetDataBank(static_cast<uint16_t>(b), bank));
        bank.ResetUserIterator(FamilyOf(db.extended));
        int32_t inBank = 0;
        while (bank.HasNextUser()) {
            if (db.extended) {
                auto u = bank.GetCurrentExtendedUser();
                if (u) db.users.push_back(*u);
            } else {
                auto u = bank.GetCurrentBasicUser();
                if (u) {
                    // A basic record is copied into the base part of an extended one, so both
                    // families share one vector type.
                    KYR_EXT_USER_RECORD e;
                    static_cast<KYR_USER_RECORD&>(e) = *u;
                    db.users.push_back(e);
                }
            }
            // Counted even if the record came back empty; otherwise such a slot would make a full
            // bank look like the last one and end the export early.
            ++inBank;
        }
        bar.Step(b + 1);
        // The database is kept packed from the first slot: a bank that is
        // not full is the last one in use.
        if (inBank < SlotsPerBank(db.extended)) {
            // The remaining banks are skipped, so the bar is taken to its end.
            bar.Step(banks);
            break;
        }
    }
    return db;
}

// Works in memory alone, so a record that is refused stops the import before the reader is
// touched. The result is in bank order: its index is the bank number that WriteUserDatabase sends.
std::vector<std::unique_ptr<CKyrDataBank>> BuildBanks(const UserDatabase& db) {
    std::vector<std::unique_ptr<CKyrDataBank>> banks;
    const size_t per = static_cast<size_t>(SlotsPerBank(db.extended));
    for (size_t i = 0; i < db.users.size(); ++i) {
        // A new bank starts after every per users, so just the last can be partly filled.
        // ReadUserDatabase relies on this to know where to stop.
        if (i % per == 0) {
            banks.push_back(std::make_unique<CKyrDataBank>());
            banks.back()->SetReaderFamily(FamilyOf(db.extended));
        }
        KYR_EXT_USER_RECORD u = db.users[i];
        bool ok = false;
        try {
            ok = db.extended ? banks.back()->AppendExtendedUser(u)
                             : banks.back()->AppendBasicUser(static_cast<KYR_USER_RECORD&>(u));
        } catch (const CKyrDataErrorException& e) {
            // Thrown as a JsonFieldError with the user's index, such as users[3], which
            // ConvertFile can turn into a message with the file's name.
            throw JsonFieldError("users[" + std::to_string(i) + "]",
                                 std::string("refused by the reader's field check ") + KyrDataErrorName(e.GetDataError()));
        }
        if (!ok) throw JsonFieldError("users[" + std::to_string(i) + "]", "cannot be stored in a data bank");
    }
    return banks;
}

void WriteUserDatabase(CKyrHandReader& r, std::vector<std::unique_ptr<CKyrDataBank>>& banks, size_t count,
                       bool progress, FILE* err) {
    uint16_t capacity = 0;
    const bool extended = r.GetFamily() == KYR_FAMILY_ORIOLE;
    // Called for the capacity alone. The test has to come before the clearing, while a refusal
    // still leaves the reader as it was.
    BankCount(r, extended, &capacity);
    if (count > capacity) {
        throw UsageError("the file holds " + std::to_string(count) + " users, but reader " +
                         std::to_string(r.GetAddress()) + " holds at most " + std::to_string(capacity) +
                         "; nothing was sent");
    }
    KYR_STATUS st;
    // Clearing first keeps old users out of banks the new data does not reach. From here on a
    // failure leaves the reader empty or partly filled, which is the case WithRestoreHint is made
    // for.
    Expect("users import: clearing the user database", r, r.CmdClearUserDatabase(&st));
    Progress bar(progress, err, "importing users", "bank", banks.size());
    for (size_t b = 0; b < banks.size(); ++b) {
        Expect("users import: writing bank " + std::to_string(b), r,
               r.CmdPutDataBank(static_cast<uint16_t>(b), *banks[b], &st));
        bar.Step(b + 1);
    }
}

// Accepts three shapes: an object with "users" as in an export, a bare array of users, or a single
// user.
std::vector<KYR_EXT_USER_RECORD> UsersFromJson(const Json& j, bool extended) {
    if (j.is_object() && j.contains("users")) {
        // Here the extended argument is not consulted; the records are returned as
        // UserDatabaseFromJson read them.
        UserDatabase db = UserDatabaseFromJson(j);
        return db.users;
    }
    std::vector<KYR_EXT_USER_RECORD> users;
    if (j.is_array()) {
        for (size_t i = 0; i < j.size(); ++i) {
            KYR_EXT_USER_RECORD u;
            // The index goes along as the path, so an error in the third element is reported at
            // "[2]".
            UserFromJson(j[i], u, extended, "[" + std::to_string(i) + "]");
            users.push_back(u);
        }
    } else {
        KYR_EXT_USER_RECORD u;
        UserFromJson(j, u, extended, "");
        users.push_back(u);
    }
    return users;
}

}  // namespace Tarnwick::RdrAccess::Tool
