// rdragent: the user sync of a hand reader.
#include "users_sync.h"

#include <set>
#include <vector>

#include "log.h"
#include "rdraccess/errors.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/finger_reader_info.h"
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

HandUserSync::HandUserSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store)
    : m_line(std::move(line)),
      m_reader(std::move(reader)),
      m_table(table),
      m_store(store),
      m_extended(m_reader.family == KYR_FAMILY_ORIOLE) {}

void HandUserSync::Warn(const std::string& what) {
    if (what == m_warned) return;
    m_warned = what;
    Log(Level::Warn, m_line, static_cast<int>(m_reader.address), "user sync: " + what);
}

bool HandUserSync::ReadHeld(CKyrHandReader& r, uint16_t userCap, uint16_t enrolled) {
    const KYR_FAMILY family = m_extended ? KYR_FAMILY_ORIOLE : KYR_FAMILY_KESTREL;
    const int32_t per = m_extended ? CKyrDataBank::kMaxExtendedUsers : CKyrDataBank::kMaxBasicUsers;
    const size_t banks = (static_cast<size_t>(userCap) + static_cast<size_t>(per) - 1) / static_cast<size_t>(per);
    std::map<std::string, std::string> held;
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
    if (held.size() != enrolled) {
        m_holdUntil = std::chrono::steady_clock::now() + kHoldAfterWrongFamily;
        Warn("the reader holds " + std::to_string(enrolled) + " user(s) but its data banks read as " +
             m_reader.familyName + " records give " + std::to_string(held.size()) +
             ": is its family right? its users are left as they are");
        return false;
    }
    m_held = std::move(held);
    m_known = true;
    m_readAt = std::chrono::steady_clock::now();
    return true;
}

bool HandUserSync::Step(CKyrHandReader& r, size_t budget, const std::function<bool()>& stopping) {
    const int address = static_cast<int>(m_reader.address);
    if (std::chrono::steady_clock::now() < m_holdUntil) return true;
    KYR_READER_INFO info;
    if (r.CmdGetReaderInfo(info) != 1) {
        Warn(std::string("reader info failed: ") + KyrErrorName(r.GetError()));
        return false;
    }
    const std::string serial = std::to_string(info.sn);
    if (!m_serial.empty() && serial != m_serial) {
        Log(Level::Info, m_line, address,
            "serial number " + m_serial + " is now " + serial + ": a replaced reader gets the whole group");
        m_store.ReaderIdentified(m_line, m_reader.address, m_reader.familyName, KyrModelName(info.model), serial);
        Forget();
        m_syncedVersion = -1;
        m_refusedAt = -1;
    }
    m_serial = serial;
    if (m_known && info.usersEnrolled != m_held.size()) {
        Log(Level::Info, m_line, address,
            "the reader holds " + std::to_string(info.usersEnrolled) + " user(s), not the " +
                std::to_string(m_held.size()) + " left there: its users are read again");
        Forget();
    }
    if (m_known && std::chrono::steady_clock::now() - m_readAt > kReadAgainAfter) Forget();

    std::string error;
    int64_t version = 0;
    if (!m_table.Version(version, error)) {
        Warn("the users table cannot be read: " + error);
        return true;
    }
    if (m_known && version == m_syncedVersion) return true;

    std::map<std::string, TableUser> wanted;
    if (!m_table.GroupUsers(m_reader.groups, wanted, version, error)) {
        Warn("the users table cannot be read: " + error);
        return true;
    }
    if (wanted.size() > info.userCap) {
        Warn("the groups " + JoinGroups(m_reader.groups) + " hold " + std::to_string(wanted.size()) +
             " users, but the reader holds at most " + std::to_string(info.userCap) + "; its users are left as they are");
        return true;
    }
    if (!m_known && !ReadHeld(r, info.userCap, info.usersEnrolled)) return false;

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
        KYR_STATUS st;
        if (r.CmdRemoveUser(id.c_str(), &st) != 1) {
            // The removal may have been done: what the reader holds is read
            // again before the next change.
            Forget();
            Warn("removing user " + id + " failed: " + KyrErrorName(r.GetError()));
            return false;
        }
        // "Unable to complete": the reader holds no such user (a removal
        // resent after its reply was lost) — it is gone either way.
        m_held.erase(id);
        ++done;
    }
    for (auto& [id, user] : wanted) {
        // Compared as the reader keeps it: a record it stores differently
        // (a threshold in tens) is not put again at every reading.
        KYR_EXT_USER_RECORD kept;
        try {
            kept = ReaderForm(user.record, m_extended, "users." + id);
        } catch (const Tool::JsonFieldError& e) {
            Warn("user " + id + " of the table cannot be put: " + e.Reason());
            continue;
        }
        const std::string form = Tool::UserToJson(kept, m_extended).dump();
        const auto it = m_held.find(id);
        if ((it != m_held.end() && it->second == form) || m_refused.count(id) != 0) continue;
        if (done == budget || stopping()) return true;
        KYR_STATUS st;
        KYR_EXT_USER_RECORD record = kept;
        const int32_t ok = m_extended ? r.CmdPutExtUser(record, &st)
                                      : r.CmdPutUserRecord(static_cast<KYR_USER_RECORD&>(record), &st);
        if (ok != 1) {
            Forget();
            Warn("putting user " + id + " failed: " + KyrErrorName(r.GetError()));
            return false;
        }
        ++done;
        if (r.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE) {
            // Left out until the table changes: the others are put.
            m_refused.insert(id);
            Log(Level::Warn, m_line, address, "user sync: the reader refused user " + id + " (\"unable to complete\")");
            continue;
        }
        m_held[id] = form;
    }
    if (m_syncedVersion != version || done != 0) {
        Log(Level::Info, m_line, address,
            "users equal to the group(s) " + JoinGroups(m_reader.groups) + ": " + std::to_string(m_held.size()) +
                " user(s)" + (m_refused.empty() ? "" : ", " + std::to_string(m_refused.size()) + " refused by the reader"));
    }
    m_syncedVersion = version;
    m_warned.clear();
    return true;
}

FingerUserSync::FingerUserSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store)
    : m_line(std::move(line)), m_reader(std::move(reader)), m_table(table), m_store(store) {}

void FingerUserSync::Warn(const std::string& what) {
    if (what == m_warned) return;
    m_warned = what;
    Log(Level::Warn, m_line, static_cast<int>(m_reader.address), "user sync: " + what);
}

bool FingerUserSync::ReadHeld(CKyrFingerReader& r, uint16_t enrolled) {
    std::map<std::string, std::string> held;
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
    if (held.size() != enrolled) {
        Warn("the reader holds " + std::to_string(enrolled) + " user(s) but gave " + std::to_string(held.size()));
        return false;
    }
    m_held = std::move(held);
    m_known = true;
    m_readAt = std::chrono::steady_clock::now();
    return true;
}

bool FingerUserSync::Step(CKyrFingerReader& r, size_t budget, const std::function<bool()>& stopping) {
    const int address = static_cast<int>(m_reader.address);
    KYR_ML_READER_INFO info;
    if (r.CmdGetReaderInfo(info) != 1) {
        Warn(std::string("reader info failed: ") + KyrErrorName(r.GetError()));
        return false;
    }
    const std::string serial = std::to_string(info.serialNumber);
    if (!m_serial.empty() && serial != m_serial) {
        Log(Level::Info, m_line, address,
            "serial number " + m_serial + " is now " + serial + ": a replaced reader gets the whole group");
        m_store.ReaderIdentified(m_line, m_reader.address, m_reader.familyName, KyrMLModelName(info.mlModel), serial);
        m_known = false;
        m_syncedVersion = -1;
        m_refusedAt = -1;
    }
    m_serial = serial;
    if (m_known && info.usersEnrolled != m_held.size()) {
        Log(Level::Info, m_line, address,
            "the reader holds " + std::to_string(info.usersEnrolled) + " user(s), not the " +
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
    std::map<std::string, KYR_ML_USER> wanted;
    if (!m_table.GroupFingerUsers(m_reader.groups, wanted, version, error)) {
        Warn("the users table cannot be read: " + error);
        return true;
    }
    if (wanted.size() > info.userCapacity) {
        Warn("the groups " + JoinGroups(m_reader.groups) + " hold " + std::to_string(wanted.size()) +
             " finger users, but the reader holds at most " + std::to_string(info.userCapacity) +
             "; its users are left as they are");
        return true;
    }
    if (!m_known && !ReadHeld(r, info.usersEnrolled)) return false;
    if (version != m_refusedAt) {
        m_refused.clear();
        m_refusedAt = version;
    }
    std::vector<std::string> gone;
    for (const auto& [id, form] : m_held) {
        if (wanted.count(id) == 0) gone.push_back(id);
    }
    size_t done = 0;
    for (const auto& id : gone) {
        if (done == budget || stopping()) return true;
        KYR_ML_ID mlId;
        KYR_ML_STATUS st;
        if (!mlId.SetID(id) || r.CmdDeleteUserByID(mlId, &st) != 1) {
            // A refusal is the reader's answer that it holds no such user.
            if (r.GetError() != KYR_ERROR_ML_NAK) {
                m_known = false;
                Warn("removing user " + id + " failed: " + KyrErrorName(r.GetError()));
                return false;
            }
        }
        m_held.erase(id);
        ++done;
    }
    for (auto& [id, user] : wanted) {
        const std::string form = FingerForm(user);
        const auto it = m_held.find(id);
        if ((it != m_held.end() && it->second == form) || m_refused.count(id) != 0) continue;
        if (done == budget || stopping()) return true;
        KYR_ML_STATUS st;
        KYR_ML_USER record = user;
        ++done;
        if (r.CmdPutUser(record, 0, &st) != 1) {
            if (r.GetError() == KYR_ERROR_ML_NAK && ExchangeNak(r.GetNAKReason())) {
                Warn("putting user " + id + " was interrupted (" + KyrMLNakReasonName(r.GetNAKReason()) +
                     "); it is put again");
                return false;
            }
            if (r.GetError() == KYR_ERROR_ML_NAK) {
                m_refused.insert(id);
                Log(Level::Warn, m_line, address,
                    "user sync: the reader refused user " + id + " (NAK " + std::to_string(r.GetNAKReason()) + ")");
                continue;
            }
            m_known = false;
            Warn("putting user " + id + " failed: " + KyrErrorName(r.GetError()));
            return false;
        }
        m_held[id] = form;
    }
    if (m_syncedVersion != version || done != 0) {
        Log(Level::Info, m_line, address,
            "users equal to the group(s) " + JoinGroups(m_reader.groups) + ": " + std::to_string(m_held.size()) +
                " finger user(s)" +
                (m_refused.empty() ? "" : ", " + std::to_string(m_refused.size()) + " refused by the reader"));
    }
    m_syncedVersion = version;
    m_warned.clear();
    return true;
}

}  // namespace Tarnwick::RdrAccess::Agent
