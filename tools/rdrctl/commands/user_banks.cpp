// rdrctl: the user database through data banks.
#include "tools/rdrctl/commands/user_banks.h"

#include <algorithm>
#include <string>

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

int32_t SlotsPerBank(bool extended) {
    return extended ? CKyrDataBank::kMaxExtendedUsers : CKyrDataBank::kMaxBasicUsers;
}

KYR_FAMILY FamilyOf(bool extended) { return extended ? KYR_FAMILY_ORIOLE : KYR_FAMILY_KESTREL; }

size_t BankCount(uint16_t capacity, bool extended) {
    const size_t per = static_cast<size_t>(SlotsPerBank(extended));
    return (static_cast<size_t>(capacity) + per - 1) / per;
}

size_t BankCount(CKyrHandReader& r, bool extended, uint16_t* capacity) {
    KYR_READER_INFO info;
    Expect("users: reading the reader's capacity", r, r.CmdGetReaderInfo(info));
    *capacity = info.userCap;
    return BankCount(info.userCap, extended);
}

const char* FamilyName(bool extended) { return extended ? "oriole" : "kestrel"; }

// Slots in use in a bank read as the family's records.
int32_t SlotsInUse(const CKyrDataBank& bank, bool extended) {
    CKyrDataBank copy;
    copy.Set(bank.Get());
    copy.SetReaderFamily(FamilyOf(extended));
    return extended ? copy.CurrentExtendedUserCount() : copy.CurrentBasicUserCount();
}

// Whether a bank read as the family's records agrees with the number of users
// the reader holds: a bank that is not full holds them all, a full one at
// most that many.
bool Agrees(const CKyrDataBank& bank, bool extended, uint16_t enrolled) {
    const int32_t used = SlotsInUse(bank, extended);
    return used < SlotsPerBank(extended) ? used == enrolled : used <= enrolled;
}

ReaderFailure WrongFamily(const CKyrHandReader& r, bool extended, uint16_t enrolled, size_t read) {
    return ReaderFailure("users: reader " + std::to_string(r.GetAddress()) + " holds " + std::to_string(enrolled) +
                             " user(s), but its data bank read as " + FamilyName(extended) + " records gives " +
                             std::to_string(read) + "; it keeps " + FamilyName(!extended) +
                             " records? give the right --family; nothing was written",
                         0, 0, 0);
}

}  // namespace

UserDatabase ReadUserDatabase(CKyrHandReader& r, bool progress, FILE* err, bool familyGiven) {
    UserDatabase db;
    db.extended = r.GetFamily() == KYR_FAMILY_ORIOLE;
    KYR_READER_INFO info;
    Expect("users: reading the reader's capacity", r, r.CmdGetReaderInfo(info));
    const uint16_t enrolled = info.usersEnrolled;
    CKyrDataBank first;
    first.SetReaderFamily(FamilyOf(db.extended));
    InterruptibleStep("users", [] { return std::string("no bank read; nothing was saved or changed"); },
                      [&] { Expect("users: reading bank 0", r, r.CmdGetDataBank(0, first)); });
    // The shape of the first bank tells the family when only one fits.
    const bool fitsOwn = Agrees(first, db.extended, enrolled);
    const bool fitsOther = Agrees(first, !db.extended, enrolled);
    if (!fitsOwn && !(fitsOther && !familyGiven)) {
        throw WrongFamily(r, db.extended, enrolled, static_cast<size_t>(SlotsInUse(first, db.extended)));
    }
    if (!fitsOwn) {
        db.extended = !db.extended;
        r.SetFamily(FamilyOf(db.extended));
        if (err != nullptr) {
            std::fprintf(err, "rdrctl: reader %u keeps %s user records\n", static_cast<unsigned>(r.GetAddress()),
                         FamilyName(db.extended));
        }
    }
    const size_t banks = BankCount(info.userCap, db.extended);
    Progress bar(progress, err, "exporting users", "bank", banks);
    for (size_t b = 0; b < banks; ++b) {
        CKyrDataBank bank;
        bank.SetReaderFamily(FamilyOf(db.extended));
        if (b == 0) {
            bank.Set(first.Get());
        } else {
            InterruptibleStep(
                "users",
                [&] {
                    return std::to_string(b) + " of " + std::to_string(banks) +
                           " bank(s) read; nothing was saved or changed";
                },
                [&] {
                    Expect("users: reading bank " + std::to_string(b), r,
                           r.CmdGetDataBank(static_cast<uint16_t>(b), bank));
                });
        }
        bank.ResetUserIterator(FamilyOf(db.extended));
        int32_t inBank = 0;
        while (bank.HasNextUser()) {
            if (db.extended) {
                auto u = bank.GetCurrentExtendedUser();
                if (u) db.users.push_back(*u);
            } else {
                auto u = bank.GetCurrentBasicUser();
                if (u) {
                    KYR_EXT_USER_RECORD e;
                    static_cast<KYR_USER_RECORD&>(e) = *u;
                    db.users.push_back(e);
                }
            }
            ++inBank;
        }
        bar.Step(b + 1);
        // The database is kept packed from the first slot: a bank that is
        // not full is the last one in use.
        if (inBank < SlotsPerBank(db.extended)) {
            bar.Step(banks);
            break;
        }
    }
    if (db.users.size() != enrolled) throw WrongFamily(r, db.extended, enrolled, db.users.size());
    return db;
}

std::vector<std::unique_ptr<CKyrDataBank>> BuildBanks(const UserDatabase& db) {
    std::vector<std::unique_ptr<CKyrDataBank>> banks;
    const size_t per = static_cast<size_t>(SlotsPerBank(db.extended));
    for (size_t i = 0; i < db.users.size(); ++i) {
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
    BankCount(r, extended, &capacity);
    if (count > capacity) {
        throw UsageError("the file holds " + std::to_string(count) + " users, but reader " +
                         std::to_string(r.GetAddress()) + " holds at most " + std::to_string(capacity) +
                         "; nothing was sent");
    }
    KYR_STATUS st;
    const std::string what = "users import";
    StopIfInterrupted(what, "nothing was written; the reader's users are as they were");
    Expect("users import: clearing the user database", r, r.CmdClearUserDatabase(&st));
    Progress bar(progress, err, "importing users", "bank", banks.size());
    const size_t per = static_cast<size_t>(SlotsPerBank(extended));
    for (size_t b = 0; b < banks.size(); ++b) {
        const auto report = [&] {
            const size_t users = std::min(b * per, count);
            return "the reader was cleared and " + std::to_string(b) + " of " + std::to_string(banks.size()) +
                   " bank(s) written: it holds " + std::to_string(users) + " of the file's " + std::to_string(count) +
                   " user(s); the other " + std::to_string(count - users) + " were not written";
        };
        InterruptibleStep(what, report, [&] {
            Expect("users import: writing bank " + std::to_string(b), r,
                   r.CmdPutDataBank(static_cast<uint16_t>(b), *banks[b], &st));
        });
        bar.Step(b + 1);
    }
}

bool IsUserDatabaseFile(const Json& j) { return j.is_object() && j.contains("users"); }

std::vector<KYR_EXT_USER_RECORD> UsersFromJson(const Json& j, bool extended) {
    if (IsUserDatabaseFile(j)) {
        UserDatabase db = UserDatabaseFromJson(j);
        return db.users;
    }
    std::vector<KYR_EXT_USER_RECORD> users;
    if (j.is_array()) {
        for (size_t i = 0; i < j.size(); ++i) {
            KYR_EXT_USER_RECORD u;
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
