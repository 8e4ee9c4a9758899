// Raw byte payloads, data banks of user records, function-key data and
// payloads built from plain numbers or copied bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "rdraccess/payload.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/user.h"

namespace Tarnwick::RdrAccess {

// A byte buffer of chosen size that travels as a command payload (its first
// userCmdLen bytes) or receives a reply whose layout the host or the reader
// defines. The buffer starts zeroed.
class CKyrRawData : public CKyrRspData {
public:
    // Size of a smart-card directory sector (SetMadData).
    static constexpr uint16_t KYR_ML_LEN_MIFARE_MAD_SECTOR = 97;
    // Largest number of bytes a raw payload may send.
    static constexpr uint16_t kMaxCmdLen = 4096;

    CKyrRawData(uint16_t maxbuf, uint16_t userLen);
    ~CKyrRawData() override { Dispose(); }
    CKyrRawData(const CKyrRawData&) = delete;
    CKyrRawData& operator=(const CKyrRawData&) = delete;

    // The number of bytes sent: userCmdLen.
    uint16_t GetLen() override { return userCmdLen; }
    // Copies userCmdLen bytes into `buf`. Refuses with
    // KYR_ERROR_INVALID_PARAMETER, writing nothing, when userCmdLen is above
    // 4096 or above the buffer's size; the command layer must not transmit a
    // payload whose encoder returned 0.
    int32_t ToBinary(uint8_t* buf) override;
    // Copies the reply (rspLen bytes, never more than the buffer holds) into
    // the buffer; any reply code is accepted.
    int32_t FromBinary(const uint8_t* buf) override;

    // Cursor back to the start of the buffer, count 0.
    void Reset() noexcept;

    // The byte at `index` (0 to size - 1); false, or 0, outside that range.
    bool SetData(int32_t index, uint8_t sData) noexcept;
    uint8_t GetData(int32_t index) const noexcept;
    // Copies exactly 4096 bytes into a buffer of at least 4096; false otherwise
    // (the buffer unchanged).
    bool SetData(std::span<const uint8_t> sData) noexcept;
    // Copies exactly 97 bytes (a smart-card directory sector) into a buffer of
    // at least 97; false otherwise.
    bool SetMadData(std::span<const uint8_t> sData) noexcept;

    // The last reply's bytes (rspLen of them, at most the buffer's size).
    std::vector<uint8_t> GetRespDataAsByteArray() const;
    // The first min(n, size) bytes of the buffer.
    std::vector<uint8_t> GetDataAsByteArray(uint16_t sLengthOfReturnedArray) const;

    // Size of the buffer (0 after Dispose).
    uint16_t GetMaxBufLen() const noexcept { return static_cast<uint16_t>(data.size()); }
    // The buffer itself, for hosts and codecs that fill it in place.
    std::span<uint8_t> Data() noexcept { return data; }
    std::span<const uint8_t> Data() const noexcept { return data; }

    // Releases the buffer and clears the error. Idempotent.
    void Dispose() noexcept;

    // Number of bytes sent when the object is a command payload.
    uint16_t userCmdLen = 0;

protected:
    std::vector<uint8_t> data;
};

// Function-key data: 4096 raw bytes sent as they are.
class CKyrFkeyData : public CKyrRawData {
public:
    CKyrFkeyData() : CKyrRawData(KYR_LEN_BANK, KYR_LEN_BANK) {}
    static constexpr uint16_t KYR_LEN_BANK = 4096;
};

// A 4096-byte bank of the reader's user database: user records back to back
// from byte 0 (16-byte records for the Kestrel family, 77-byte extended
// records for the Oriole family, whose last 15 bytes stay unused). A slot whose
// first byte is 255 is empty, and the first empty slot ends the list. A new
// bank is all 255.
//
// Iteration:
//     bank.ResetUserIterator(KYR_FAMILY_KESTREL);
//     while (bank.HasNextUser()) { auto u = bank.GetCurrentBasicUser(); ... }
class CKyrDataBank : public CKyrRawData {
public:
    static constexpr uint16_t KYR_LEN_BANK = 4096;
    static constexpr int32_t kMaxBasicUsers = KYR_LEN_BANK / KYR_USER_RECORD::KYR_LEN_USER_REC;
    static constexpr int32_t kMaxExtendedUsers =
        KYR_LEN_BANK / KYR_EXT_USER_RECORD::KYR_LEN_EXT_USER_REC;

    CKyrDataBank();

    // Takes exactly 4096 bytes from the reply; a shorter reply is refused with
    // KYR_ERROR_SHORTRSP and the bank stays as it was. Any reply code is
    // accepted.
    int32_t FromBinary(const uint8_t* buf) override;

    void SetReaderFamily(KYR_FAMILY family) noexcept { mReaderFamily = family; }
    KYR_FAMILY GetReaderFamily() const noexcept { return mReaderFamily; }

    static int32_t MaxBasicUsers() noexcept { return kMaxBasicUsers; }
    static int32_t MaxExtendedUsers() noexcept { return kMaxExtendedUsers; }
    // Slots in use from slot 0 up to the first empty one, for the Kestrel
    // (basic) or Oriole (extended) family; 0 for any other family.
    int32_t CurrentBasicUserCount() const noexcept;
    int32_t CurrentExtendedUserCount() const noexcept;
    // 1 when byte 0 is not 255, whatever the family.
    int32_t HasUsers() const noexcept;

    // Sets the family and places the iterator before slot 0.
    void ResetUserIterator(KYR_FAMILY family) noexcept;
    // Moves to the next slot and returns true when it exists for the family,
    // lies wholly inside the bank and is not empty; false otherwise.
    bool HasNextUser() noexcept;
    int32_t GetCurrentUserIndex() const noexcept { return mCurrentUserIndex; }

    std::unique_ptr<KYR_USER_RECORD> GetCurrentBasicUser();
    bool SetCurrentBasicUser(KYR_USER_RECORD& rec);
    std::unique_ptr<KYR_EXT_USER_RECORD> GetCurrentExtendedUser();
    bool SetCurrentExtendedUser(KYR_EXT_USER_RECORD& rec);

    // The user record in slot recordIndex of a Kestrel bank (null for another
    // family or an index outside 0 to 255); `result` keeps the decoder's
    // result.
    std::unique_ptr<KYR_USER_RECORD> GetBasicUserAt(int32_t recordIndex);
    // Encodes the record into the slot (its validators run; a data error they
    // raise reaches the caller with the bank unchanged). False for another
    // family, an index outside the slots, or a refused record.
    bool SetBasicUserAt(int32_t recordIndex, KYR_USER_RECORD& rec);
    // The same for the extended records of an Oriole bank (slots 0 to 52).
    std::unique_ptr<KYR_EXT_USER_RECORD> GetExtendedUserAt(int32_t recordIndex);
    bool SetExtendedUserAt(int32_t recordIndex, KYR_EXT_USER_RECORD& rec);
    // Writes into the first empty slot; false when the bank is full.
    bool AppendBasicUser(KYR_USER_RECORD& rec);
    bool AppendExtendedUser(KYR_EXT_USER_RECORD& rec);

    // Copies exactly 4096 bytes (false otherwise); Get returns all 4096.
    bool Set(std::span<const uint8_t> aDataBank) noexcept;
    std::vector<uint8_t> Get() const;

private:
    // Slots of the given size in use, at most maxSlots.
    int32_t CountSlots(int32_t slotSize, int32_t maxSlots) const noexcept;
    // Whether slot `index` of `slotSize` bytes lies wholly inside the bank.
    bool SlotFits(int32_t index, int32_t slotSize, int32_t maxSlots) const noexcept;
    // The bytes of slot `index` when the bank's family is `family` and the
    // slot lies wholly inside the bank; null otherwise.
    uint8_t* Slot(KYR_FAMILY family, int32_t index) noexcept;

    KYR_FAMILY mReaderFamily = KYR_FAMILY_UNKNOWN;
    int32_t mCurrentUserIndex = -1;
};

// What a CKyrCmdDataSpecial carries.
enum KYR_SPECIAL_DATA_TYPE : int32_t {
    KYR_WORD = 0,
    KYR_DWORD = 1,
    KYR_BYTE = 2,
    KYR_VOIDP = 3,
    KYR_OBJECT = 4,
};

// A command payload made of one number or of copied bytes. Command only:
// FromBinary always fails.
class CKyrCmdDataSpecial : public CKyrRspData {
public:
    // One byte.
    explicit CKyrCmdDataSpecial(uint8_t b);
    // A 16-bit word, low byte first, or high byte first when sBigEndean.
    explicit CKyrCmdDataSpecial(uint16_t w, bool sBigEndean = false);
    // A 32-bit value, least significant byte first.
    explicit CKyrCmdDataSpecial(uint32_t dw);
    // n bytes from p, copied here so that p need not outlive the object.
    // A null p with n above 0 makes ToBinary fail.
    CKyrCmdDataSpecial(const uint8_t* p, uint16_t n);
    // The bytes of a host byte array (at most 4096 of them are accepted).
    explicit CKyrCmdDataSpecial(std::span<const uint8_t> o);

    int32_t ToBinary(uint8_t* buf) override;
    // Always 0 (KYR_ERROR_NOT_IMPLEMENTED): the class is for commands only.
    int32_t FromBinary(const uint8_t* buf) override;

    KYR_SPECIAL_DATA_TYPE GetDataType() const noexcept { return dataType; }
    bool IsBigEndian() const noexcept { return mbBigEndean; }

private:
    // Copies the bytes a command carries: into the object itself when they
    // fit, else to `data`.
    void Keep(std::span<const uint8_t> bytes) {
        if (bytes.size() <= kInlineBytes) {
            if (!bytes.empty()) std::memcpy(m_inline.data(), bytes.data(), bytes.size());
        } else {
            data.assign(bytes.begin(), bytes.end());
        }
    }

protected:
    // The copied bytes.
    const uint8_t* Bytes() const noexcept { return data.empty() ? m_inline.data() : data.data(); }

    // Fields a form does not use hold all ones; the copied bytes are empty.
    // Up to kInlineBytes copied bytes (an identifier, a few parameters) are
    // kept in the object itself, so that a command with them allocates
    // nothing; more go to `data`.
    static constexpr size_t kInlineBytes = 16;
    std::array<uint8_t, kInlineBytes> m_inline{};
    std::vector<uint8_t> data;
    bool mHasData = false;
    uint32_t dwordData = 0xFFFFFFFFu;
    uint16_t wordData = 0xFFFF;
    uint8_t byteData = 0xFF;
    KYR_SPECIAL_DATA_TYPE dataType = KYR_BYTE;
    bool mbBigEndean = false;
};

}  // namespace Tarnwick::RdrAccess
