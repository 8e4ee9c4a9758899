// rdragent: the user sync of a reader, and what differs between the hand
// and the finger readers.
#include "users_sync.h"

#include <set>
#include <vector>

#include "log.h"
#include "rdraccess/errors.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/finger_reader_info.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/reader_info.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

// What the sync knows of a reader is read again at least this often: a
// user changed at the reader itself is put right within the hour.
constexpr auto kReadAgainAfter = std::chrono::hours(1);
// A reader whose banks do not read as its family's records is tried again
// after this long (its family may be set right by a reload).
constexpr auto kHoldAfterWrongFamily = std::chrono::minutes(5);

// NAKs that concern the exchange, not the user: another host's command
// came between our fragments, or the sensor was busy. The reader stored
// nothing, and the put is tried again at the next step; only a refusal of
// the record itself leaves the user out until the table changes.
bool ExchangeNak(int32_t reason) {
    return reason == ML_NAK_SeqNumMismatched || reason == ML_NAK_FPTIsBusy || reason == ML_NAK_NoIdleRecvPreviously ||
           reason == ML_NAK_UnexpectedResposeCode;
}

std::string JoinGroups(const std::vector<std::string>& groups) {
    std::string out;
    for (const auto& g : groups) out += (out.empty() ? "" : ",") + g;
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The procedure, the same for every family.

template <class R>
GroupSync<R>::GroupSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store, std::string noun)
    : m_line(std::move(line)), m_reader(std::move(reader)), m_table(table), m_store(store), m_noun(std::move(noun)) {}

template <class R>
void GroupSync<R>::Warn(const std::string& what) {
    if (what == m_warned) return;
    m_warned = what;
    Log(Level::Warn, m_line, Address(), "user sync: " + what);
}

template <class R>
std::string GroupSync<R>::Summary() const {
    return "users equal to the group(s) " + JoinGroups(m_reader.groups) + ": " + std::to_string(m_held.size()) + " " +
           m_noun + "(s)" +
           (m_refused.empty() ? "" : ", " + std::to_string(m_refused.size()) + " refused by the reader");
}

template <class R>
bool GroupSync<R>::Step(R& r, size_t budget, const std::function<bool()>& stopping) {
    if (std::chrono::steady_clock::now() < m_holdUntil) return true;
    Facts facts;
    if (!Identify(r, facts)) {
        Warn(std::string("reader info failed: ") + KyrErrorName(r.GetError()));
        return false;
    }
    if (!m_serial.empty() && facts.serial != m_serial) {
        Log(Level::Info, m_line, Address(),
            "serial number " + m_serial + " is now " + facts.serial + ": a replaced reader gets the whole group");
        m_store.ReaderIdentified(m_line, m_reader.address, m_reader.familyName, facts.model, facts.serial);
        m_known = false;
        m_syncedVersion = -1;
        m_refusedAt = -1;
    }
    m_serial = facts.serial;
    if (m_known && facts.enrolled != m_held.size()) {
        Log(Level::Info, m_line, Address(),
            "the reader holds " + std::to_string(facts.enrolled) + " user(s), not the " +
                std::to_string(m_held.size()) + " left there: its users are read again");
        m_known = false;
    }
    if (m_known && std::chrono::steady_clock::now() - m_readAt > kReadAgainAfter) m_known = false;

    std::string error;
    int64_t version = 0;
    if (!m_table.Version(version, error)) {
        Warn("the users table cannot be read: " + error);
        return true;
    }
    if (m_known && version == m_syncedVersion) return true;
    std::map<std::string, std::string> wanted;
    if (!LoadWanted(version, wanted, error)) {
        Warn("the users table cannot be read: " + error);
        return true;
    }
    if (wanted.size() > facts.capacity) {
        Warn("the groups " + JoinGroups(m_reader.groups) + " hold " + std::to_string(wanted.size()) + " " + m_noun +
             "s, but the reader holds at most " + std::to_string(facts.capacity) + "; its users are left as they are");
        return true;
    }
    if (!m_known) {
        std::map<std::string, std::string> held;
        if (!ReadHeld(r, facts, held)) return false;
        m_held = std::move(held);
        m_known = true;
        m_readAt = std::chrono::steady_clock::now();
    }
    if (version != m_refusedAt) {
        m_refused.clear();
        m_refusedAt = version;
    }

    // Removals first: they make room for the users put after them.
    std::vector<std::string> gone;
    for (const auto& [id, form] : m_held) {
        if (wanted.count(id) == 0) gone.push_back(id);
    }
    size_t done = 0;
    for (const auto& id : gone) {
        if (done == budget || stopping()) return true;
        if (!Remove(r, id)) {
            // The removal may have been done: what the reader holds is read
            // again before the next change.
            m_known = false;
            Warn("removing user " + id + " failed: " + KyrErrorName(r.GetError()));
            return false;
        }
        m_held.erase(id);
        ++done;
    }
    for (const auto& [id, form] : wanted) {
        const auto it = m_held.find(id);
        if (form.empty() || (it != m_held.end() && it->second == form) || m_refused.count(id) != 0) continue;
        if (done == budget || stopping()) return true;
        ++done;
        const PutResult put = Put(r, id);
        switch (put.kind) {
            case PutResult::Stored:
                m_held[id] = form;
                break;
            case PutResult::Refused:
                m_refused.insert(id);
                Log(Level::Warn, m_line, Address(), "user sync: the reader refused user " + id + " (" + put.why + ")");
                break;
            case PutResult::Interrupted:
                Warn("putting user " + id + " was interrupted (" + put.why + "); it is put again");
                return false;
            case PutResult::Failed:
                m_known = false;
                Warn("putting user " + id + " failed: " + KyrErrorName(r.GetError()));
                return false;
        }
    }
    if (m_syncedVersion != version || done != 0) Log(Level::Info, m_line, Address(), Summary());
    m_syncedVersion = version;
    m_warned.clear();
    return true;
}

template class GroupSync<CKyrHandReader>;
template class GroupSync<CKyrFingerReader>;

// ---------------------------------------------------------------------------
// Hand readers.

HandUserSync::HandUserSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store)
    : GroupSync(std::move(line), std::move(reader), table, store, "user"),
      m_extended(m_reader.family == KYR_FAMILY_ORIOLE) {}

bool HandUserSync::Identify(CKyrHandReader& r, Facts& facts) {
    KYR_READER_INFO info;
    if (r.CmdGetReaderInfo(info) != 1) return false;
    facts.serial = std::to_string(info.sn);
    facts.model = KyrModelName(info.model);
    facts.enrolled = info.usersEnrolled;
    facts.capacity = info.userCap;
    return true;
}

bool HandUserSync::ReadHeld(CKyrHandReader& r, const Facts& facts, std::map<std::string, std::string>& held) {
    const KYR_FAMILY family = m_extended ? KYR_FAMILY_ORIOLE : KYR_FAMILY_KESTREL;
    const int32_t per = m_extended ? CKyrDataBank::kMaxExtendedUsers : CKyrDataBank::kMaxBasicUsers;
    const size_t banks = (static_cast<size_t>(facts.capacity) + static_cast<size_t>(per) - 1) / static_cast<size_t>(per);
    for (size_t b = 0; b < banks; ++b) {
        CKyrDataBank bank;
        bank.SetReaderFamily(family);
        if (r.CmdGetDataBank(static_cast<uint16_t>(b), bank) != 1) {
            Warn("reading data bank " + std::to_string(b) + " failed: " + KyrErrorName(r.GetError()));
            return false;
        }
        bank.ResetUserIterator(family);
        int32_t inBank = 0;
        while (bank.HasNextUser()) {
            if (m_extended) {
                if (auto u = bank.GetCurrentExtendedUser()) {
                    held[u->pID.GetID()] = Tool::UserToJson(*u, true).dump();
                }
            } else if (auto u = bank.GetCurrentBasicUser()) {
                KYR_EXT_USER_RECORD e;
                static_cast<KYR_USER_RECORD&>(e) = *u;
                held[e.pID.GetID()] = Tool::UserToJson(e, false).dump();
            }
            ++inBank;
        }
        // The database is kept packed from the first slot: a bank that is
        // not full is the last one in use.
        if (inBank < per) break;
    }
    if (held.size() != facts.enrolled) {
        HoldFor(kHoldAfterWrongFamily);
        Warn("the reader holds " + std::to_string(facts.enrolled) + " user(s) but its data banks read as " +
             m_reader.familyName + " records give " + std::to_string(held.size()) +
             ": is its family right? its users are left as they are");
        return false;
    }
    return true;
}

bool HandUserSync::LoadWanted(int64_t& version, std::map<std::string, std::string>& forms, std::string& error) {
    std::map<std::string, TableUser> users;
    if (!m_table.GroupUsers(m_reader.groups, users, version, error)) return false;
    m_wanted.clear();
    for (const auto& [id, user] : users) {
        // Compared as the reader keeps it: a record it stores differently
        // (a threshold in tens) is not put again at every reading.
        try {
            const KYR_EXT_USER_RECORD kept = ReaderForm(user.record, m_extended, "users." + id);
            forms[id] = Tool::UserToJson(kept, m_extended).dump();
            m_wanted[id] = kept;
        } catch (const Tool::JsonFieldError& e) {
            Warn("user " + id + " of the table cannot be put: " + e.Reason());
            forms[id].clear();
        }
    }
    return true;
}

bool HandUserSync::Remove(CKyrHandReader& r, const std::string& id) {
    // "Unable to complete" is an answer too: the reader holds no such user
    // (a removal resent after its reply was lost), so it is gone either way.
    KYR_STATUS st;
    return r.CmdRemoveUser(id.c_str(), &st) == 1;
}

HandUserSync::PutResult HandUserSync::Put(CKyrHandReader& r, const std::string& id) {
    KYR_STATUS st;
    KYR_EXT_USER_RECORD record = m_wanted.at(id);
    const int32_t ok =
        m_extended ? r.CmdPutExtUser(record, &st) : r.CmdPutUserRecord(static_cast<KYR_USER_RECORD&>(record), &st);
    if (ok != 1) return {PutResult::Failed, {}};
    if (r.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE) return {PutResult::Refused, "\"unable to complete\""};
    return {PutResult::Stored, {}};
}

// ---------------------------------------------------------------------------
// Finger readers.

FingerUserSync::FingerUserSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store)
    : GroupSync(std::move(line), std::move(reader), table, store, "finger user") {}

bool FingerUserSync::Identify(CKyrFingerReader& r, Facts& facts) {
    KYR_ML_READER_INFO info;
    if (r.CmdGetReaderInfo(info) != 1) return false;
    facts.serial = std::to_string(info.serialNumber);
    facts.model = KyrMLModelName(info.mlModel);
    facts.enrolled = info.usersEnrolled;
    facts.capacity = info.userCapacity;
    return true;
}

bool FingerUserSync::ReadHeld(CKyrFingerReader& r, const Facts& facts, std::map<std::string, std::string>& held) {
    std::set<uint16_t> seen;
    KYR_ML_USER cur;
    // Bounded by the most users a sequence number tells apart.
    for (size_t n = 0; n <= 0x10000; ++n) {
        if (r.CmdGetNextUser(cur, 0) != 1) {
            if (r.GetError() == KYR_ERROR_ML_NAK && r.GetNAKReason() == ML_NAK_EndOfUserRecords) break;
            Warn("reading user " + std::to_string(n + 1) + " failed: " + KyrErrorName(r.GetError()));
            return false;
        }
        if (!seen.insert(cur.pUserHeader.seqNum).second) {
            Warn("the reader gave a sequence number twice; its users are read again later");
            return false;
        }
        held[cur.pUserHeader.pID.GetID()] = FingerForm(cur);
    }
    if (held.size() != facts.enrolled) {
        Warn("the reader holds " + std::to_string(facts.enrolled) + " user(s) but gave " + std::to_string(held.size()));
        return false;
    }
    return true;
}

bool FingerUserSync::LoadWanted(int64_t& version, std::map<std::string, std::string>& forms, std::string& error) {
    m_wanted.clear();
    if (!m_table.GroupFingerUsers(m_reader.groups, m_wanted, version, error)) return false;
    for (const auto& [id, user] : m_wanted) forms[id] = FingerForm(user);
    return true;
}

bool FingerUserSync::Remove(CKyrFingerReader& r, const std::string& id) {
    KYR_ML_ID mlId;
    KYR_ML_STATUS st;
    if (mlId.SetID(id) && r.CmdDeleteUserByID(mlId, &st) == 1) return true;
    // A refusal is the reader's answer that it holds no such user.
    return r.GetError() == KYR_ERROR_ML_NAK;
}

FingerUserSync::PutResult FingerUserSync::Put(CKyrFingerReader& r, const std::string& id) {
    KYR_ML_STATUS st;
    KYR_ML_USER record = m_wanted.at(id);
    if (r.CmdPutUser(record, 0, &st) == 1) return {PutResult::Stored, {}};
    if (r.GetError() != KYR_ERROR_ML_NAK) return {PutResult::Failed, {}};
    // A NAK that names another command refused another host's exchange,
    // which took the place of ours at the reader.
    if (r.GetNAKedCommand() != KYR_ML_CMD_PUT_USER) {
        return {PutResult::Interrupted, std::string("a refusal of ") + KyrMLCommandName(r.GetNAKedCommand()) + ", " +
                                            KyrMLNakReasonName(r.GetNAKReason())};
    }
    if (ExchangeNak(r.GetNAKReason())) return {PutResult::Interrupted, KyrMLNakReasonName(r.GetNAKReason())};
    return {PutResult::Refused, "NAK " + std::to_string(r.GetNAKReason())};
}

}  // namespace Tarnwick::RdrAccess::Agent
