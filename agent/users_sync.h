// rdragent: keeps the users of a reader equal to the users of its groups.
//
// The sync knows what the reader holds: it reads the reader's whole user
// database at the first step, after its serial number changed (a replaced
// reader), when the number of users it reports is not the number the sync
// left there, after a command whose outcome is unknown, and once an hour.
// From then on it puts only the users that are new or changed and removes
// the ones the groups no longer hold. It is run by the line's own loop
// between polls, a few commands a step, so that the datalog of the line is
// drained as often as before. A user the reader refuses is reported and
// left out until the table changes again.
//
// GroupSync holds that procedure once; each reader family says how its
// reader is identified and read, and how one user is put and removed.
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

template <class R>
class GroupSync {
public:
    GroupSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store, std::string noun);
    virtual ~GroupSync() = default;
    GroupSync(const GroupSync&) = delete;
    GroupSync& operator=(const GroupSync&) = delete;

    // Runs up to `budget` puts and removals toward making the reader equal
    // to its groups (reading what it holds first where that is needed).
    // False when a command failed; the reader's error names it.
    bool Step(R& r, size_t budget, const std::function<bool()>& stopping);

protected:
    // What the reader says of itself.
    struct Facts {
        std::string serial;
        std::string model;
        uint32_t enrolled = 0;
        uint32_t capacity = 0;
    };
    // How putting one user ended.
    struct PutResult {
        enum Kind {
            Stored,       // the reader holds the user as put
            Refused,      // the reader refused the record: left out until the table changes
            Interrupted,  // the exchange was refused, not the record: put again at the next step
            Failed,       // the outcome is unknown: what the reader holds is read again
        } kind;
        std::string why;  // for Refused and Interrupted, the reader's reason
    };

    // False (the reader's error set) when the reader did not answer.
    virtual bool Identify(R& r, Facts& facts) = 0;
    // Reads every user the reader holds into `held` (each in the form the
    // wanted users are compared in); false, having warned, when it cannot.
    virtual bool ReadHeld(R& r, const Facts& facts, std::map<std::string, std::string>& held) = 0;
    // The users the groups hold, each in its compared form; an empty form
    // is a user of the table that cannot be put (warned of): what the reader
    // holds under its identifier is left as it is. False with `error` when
    // the table cannot be read.
    virtual bool LoadWanted(int64_t& version, std::map<std::string, std::string>& forms, std::string& error) = 0;
    // True when the reader no longer holds the user.
    virtual bool Remove(R& r, const std::string& id) = 0;
    // Puts the wanted user `id` (one LoadWanted gave).
    virtual PutResult Put(R& r, const std::string& id) = 0;

    void Warn(const std::string& what);
    // The reader is left alone for this long (its family may be set right
    // by a reload).
    void HoldFor(std::chrono::steady_clock::duration d) { m_holdUntil = std::chrono::steady_clock::now() + d; }

    const std::string m_line;
    const ReaderConfig m_reader;
    UsersTable& m_table;

private:
    int Address() const { return static_cast<int>(m_reader.address); }
    std::string Summary() const;

    Store& m_store;
    // "user" or "finger user", as the log names what the reader holds.
    const std::string m_noun;

    std::string m_serial;
    // What the reader holds (when m_known): each user's compared form, by
    // identifier.
    bool m_known = false;
    std::map<std::string, std::string> m_held;
    std::chrono::steady_clock::time_point m_readAt{};
    int64_t m_syncedVersion = -1;
    std::chrono::steady_clock::time_point m_holdUntil{};
    // The users the reader refused at the table's change m_refusedAt.
    std::set<std::string> m_refused;
    int64_t m_refusedAt = -1;
    // The last warning logged, so that a fault that stays is logged once.
    std::string m_warned;
};

// A hand reader: what it holds is read through its data banks; each user
// is compared as the reader keeps it.
class HandUserSync final : public GroupSync<CKyrHandReader> {
public:
    HandUserSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store);

private:
    bool Identify(CKyrHandReader& r, Facts& facts) override;
    bool ReadHeld(CKyrHandReader& r, const Facts& facts, std::map<std::string, std::string>& held) override;
    bool LoadWanted(int64_t& version, std::map<std::string, std::string>& forms, std::string& error) override;
    bool Remove(CKyrHandReader& r, const std::string& id) override;
    PutResult Put(CKyrHandReader& r, const std::string& id) override;

    const bool m_extended;
    // The wanted users as the reader keeps them, by identifier.
    std::map<std::string, KYR_EXT_USER_RECORD> m_wanted;
};

// A finger reader: what it holds is read by walking its users (with their
// templates); users are put whole, with their templates.
class FingerUserSync final : public GroupSync<CKyrFingerReader> {
public:
    FingerUserSync(std::string line, ReaderConfig reader, UsersTable& table, Store& store);

private:
    bool Identify(CKyrFingerReader& r, Facts& facts) override;
    bool ReadHeld(CKyrFingerReader& r, const Facts& facts, std::map<std::string, std::string>& held) override;
    bool LoadWanted(int64_t& version, std::map<std::string, std::string>& forms, std::string& error) override;
    bool Remove(CKyrFingerReader& r, const std::string& id) override;
    PutResult Put(CKyrFingerReader& r, const std::string& id) override;

    std::map<std::string, KYR_ML_USER> m_wanted;
};

}  // namespace Tarnwick::RdrAccess::Agent
