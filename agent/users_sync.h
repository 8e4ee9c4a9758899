// rdragent: keeps the users of a hand reader equal to the users of its
// groups.
//
// The sync knows what the reader holds: it reads the reader's whole user
// database (through data banks) at the first step, after its serial number
// changed (a replaced reader), when the number of users it reports is not
// the number the sync left there, after a command whose outcome is unknown,
// and once an hour. From then on it puts only the users that are new or
// changed and removes the ones the groups no longer hold. It is run by the
// line's own loop between polls, a few commands a step, so that the datalog
// of the line is drained as often as before. A user the reader refuses is
// reported and left out until the table changes again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "config.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/hand_reader.h"
#include "store.h"
#include "users_table.h"

namespace Tarnwick::RdrAccess::Agent {

class HandUserSync {
public:
    HandUserSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store);

    // Runs up to `budget` puts and removals toward making the reader equal
    // to its groups (reading what it holds first where that is needed).
    // False when a command failed; the reader's error names it.
    bool Step(CKyrHandReader& r, size_t budget, const std::function<bool()>& stopping);

private:
    bool ReadHeld(CKyrHandReader& r, uint16_t userCap, uint16_t enrolled);
    void Warn(const std::string& what);
    void Forget() { m_known = false; }

    const std::string m_line;
    const ReaderConfig m_reader;
    UsersTable& m_table;
    Store& m_store;
    const bool m_extended;

    std::string m_serial;
    // What the reader holds (when m_known): each user's JSON form as the
    // reader keeps it, by identifier.
    bool m_known = false;
    std::map<std::string, std::string> m_held;
    std::chrono::steady_clock::time_point m_readAt{};
    int64_t m_syncedVersion = -1;
    // A reader whose data banks do not read as its family's records is
    // left alone until then.
    std::chrono::steady_clock::time_point m_holdUntil{};
    // The users the reader refused at the table's change m_refusedAt.
    std::set<std::string> m_refused;
    int64_t m_refusedAt = -1;
    // The last warning logged, so that a fault that stays is logged once.
    std::string m_warned;
};

// The same for a finger reader: what it holds is read by walking its users
// (with their templates); users are put whole, with their templates.
class FingerUserSync {
public:
    FingerUserSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store);
    bool Step(CKyrFingerReader& r, size_t budget, const std::function<bool()>& stopping);

private:
    bool ReadHeld(CKyrFingerReader& r, uint16_t enrolled);
    void Warn(const std::string& what);

    const std::string m_line;
    const ReaderConfig m_reader;
    UsersTable& m_table;
    Store& m_store;

    std::string m_serial;
    bool m_known = false;
    std::map<std::string, std::string> m_held;  // FingerForm by identifier
    std::chrono::steady_clock::time_point m_readAt{};
    int64_t m_syncedVersion = -1;
    std::set<std::string> m_refused;
    int64_t m_refusedAt = -1;
    std::string m_warned;
};

}  // namespace Tarnwick::RdrAccess::Agent
