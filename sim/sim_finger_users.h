// The user database of a simulated finger reader: users with headers and
// templates, sequence numbers for the next-user walk, enrolment, and the NAK
// reasons for what a reader refuses. Private to the simulator; the finger
// reader holds one under the line's lock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Sim {

// The reasons a finger reader's NAK names.
enum SimFingerNakReason : uint8_t {
    kNakNone = 0,
    kNakStatusClearInvalid = 1,
    kNakWhatFieldInvalid = 2,
    kNakUserRecordBytesInvalid = 3,
    kNakEndOfUserRecords = 4,
    kNakSeqNumMismatched = 5,
    kNakUserIdInvalid = 6,
    kNakUserIdNotFound = 7,
    kNakSensorReadTemplateErr = 8,
    kNakSensorWriteTemplateErr = 9,
    kNakDatabaseFull = 10,
    kNakSetupBytesInvalid = 11,
    kNakReaderBusy = 12,
    kNakNoIdlePreviously = 13,
    kNakTimeDateInvalid = 14,
    kNakBeeperParamInvalid = 15,
    kNakLedParamInvalid = 16,
    kNakUnexpectedCode = 17,
    kNakEthernetNotEnabled = 18,
    kNakCardFormatInvalid = 19,
    kNakCardFormatDatabaseFull = 20,
    kNakCardFormatDeleteFailed = 21,
    kNakCardFormatNumMismatched = 22,
    kNakEndOfCardFormat = 23,
    kNakLoadIClassKeyParamInvalid = 24,
    kNakSetAutoUpdatesParamInvalid = 25,
    kNakIClassLoadKeyFailed = 26,
};

class SimFingerUserDb {
public:
    static constexpr size_t kIdLen = 26;
    static constexpr size_t kHeaderLen = 46;     // identifier, flags, three numbers, two dates
    static constexpr size_t kTemplateLen = 800;
    static constexpr size_t kTemplatesLen = 2 * kTemplateLen;
    // The user message a host sends: the what byte, then header and templates.
    static constexpr size_t kPutHeaderLen = 1 + kHeaderLen;                  // 47
    static constexpr size_t kPutFullLen = kPutHeaderLen + kTemplatesLen;     // 1647
    // The message a reader answers: sequence number, header, templates.
    static constexpr size_t kReplyHeaderLen = 2 + kHeaderLen;                // 48
    static constexpr size_t kReplyFullLen = kReplyHeaderLen + kTemplatesLen; // 1648
    static constexpr uint8_t kWhatHeaderOnly = 0x10;
    static constexpr uint8_t kFlagHeaderOnly = 0x10;
    static constexpr uint8_t kFlagModifiedOnly = 0x01;
    static constexpr uint16_t kWalkStart = 0xFFFF;

    using Id = std::array<uint8_t, kIdLen>;

    using User = SimFingerUserImage;

    explicit SimFingerUserDb(size_t capacity = 3000) : m_capacity(capacity) {}

    size_t Capacity() const noexcept { return m_capacity; }
    // A capacity below the users stored keeps them; only new users are refused.
    void SetCapacity(size_t capacity) noexcept { m_capacity = capacity; }
    size_t Count() const noexcept { return m_users.size(); }
    // Users in sequence-number order.
    const std::vector<User>& Users() const noexcept { return m_users; }

    // Stores a user message (47 or 1647 bytes). A header-only message keeps
    // the templates of a user already stored (a new user gets none).
    // Returns kNakNone or the reason of the refusal.
    uint8_t Put(std::span<const uint8_t> message);
    // The reply message of a user (48 or 1648 bytes by the flag byte).
    uint8_t GetById(std::span<const uint8_t> id, uint8_t flags, std::vector<uint8_t>& out) const;
    // As GetById, but the reply is the record of the user stored after `id`
    // (the first after the last), or `id`'s own when it is the only user: a
    // reader that answers for someone else.
    uint8_t GetOtherThan(std::span<const uint8_t> id, uint8_t flags, std::vector<uint8_t>& out) const;
    // The first user after sequence number `seq` (0xFFFF: the first of all),
    // only modified ones with the modified-only flag.
    uint8_t GetNext(uint16_t seq, uint8_t flags, std::vector<uint8_t>& out) const;
    uint8_t Delete(std::span<const uint8_t> id);
    void Clear() noexcept { m_users.clear(); }
    // Enrols (or re-enrols) a user: two templates that depend on the
    // identifier alone, so the same user enrolled twice gets the same bytes.
    uint8_t Enroll(std::span<const uint8_t> id);
    // Clears every user's modified mark.
    void ClearModified() noexcept;
    bool AnyModified() const noexcept;

    // The template enrolment produces for `id` and finger 0 or 1.
    static std::array<uint8_t, kTemplateLen> EnrolTemplate(std::span<const uint8_t> id, int finger);
    // The identifier text up to its first zero byte.
    static std::string IdText(std::span<const uint8_t> id);
    // Non-empty and made of digits and ASCII letters up to its first zero byte.
    static bool IdValid(std::span<const uint8_t> id);

private:
    User* Find(std::span<const uint8_t> id);
    const User* Find(std::span<const uint8_t> id) const;
    uint16_t NextSeq();
    static void Reply(const User& u, bool headerOnly, std::vector<uint8_t>& out);

    size_t m_capacity;
    std::vector<User> m_users;
    uint16_t m_nextSeq = 0;
};

}  // namespace Tarnwick::RdrAccess::Sim
