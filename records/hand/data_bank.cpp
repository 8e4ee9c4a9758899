// Data banks: 4096-byte blocks of the reader's user database.
#include <algorithm>
#include <array>

#include "rdraccess/raw_data.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr int32_t kBasicSize = KYR_USER_RECORD::KYR_LEN_USER_REC;          // 16
constexpr int32_t kExtSize = KYR_EXT_USER_RECORD::KYR_LEN_EXT_USER_REC;    // 77
// As a slot's first byte, this marks the slot as empty.
constexpr uint8_t kEmptySlot = 255;

// 4096 / 16 = 256, so basic records fill a bank exactly.
static_assert(CKyrDataBank::kMaxBasicUsers == 256);
// 53 * 77 = 4081, which leaves the last 15 bytes of a bank outside the extended slots.
static_assert(CKyrDataBank::kMaxExtendedUsers == 53);

// Size and number of the slots a family's bank holds; size 0 for a family
// without user slots.
struct SlotKind {
    int32_t size;
    int32_t maxSlots;
};

SlotKind KindOf(KYR_FAMILY family) noexcept {
    switch (family) {
        case KYR_FAMILY_KESTREL:
            return {kBasicSize, CKyrDataBank::kMaxBasicUsers};
        case KYR_FAMILY_ORIOLE:
            return {kExtSize, CKyrDataBank::kMaxExtendedUsers};
        default:
            return {0, 0};
    }
}

// Decodes a record from a slot (null: no record); `result` takes the
// decoder's result.
template <class Codec, class Rec>
std::unique_ptr<Rec> DecodeSlot(const uint8_t* slot, int32_t& result) {
    if (slot == nullptr) return nullptr;
    auto rec = std::make_unique<Rec>();
    Codec codec(rec.get());
    // A slot holds the record as the reader's reply would carry it.
    codec.rspType = Codec::kReplyCode;
    codec.rspLen = codec.GetLen();
    result = codec.FromBinary(slot);
    return rec;
}

// Encodes a record into a slot (null: refused). The record is encoded aside
// first, so a validator's data error leaves the slot as it was.
template <class Codec, int32_t Size, class Rec>
bool EncodeSlot(uint8_t* slot, Rec& rec) {
    if (slot == nullptr) return false;
    std::array<uint8_t, Size> encoded{};
    Codec codec(&rec);
    if (codec.ToBinary(encoded.data()) != 1) return false;
    std::copy(encoded.begin(), encoded.end(), slot);
    return true;
}

}  // namespace

CKyrDataBank::CKyrDataBank() : CKyrRawData(KYR_LEN_BANK, KYR_LEN_BANK) {
    // Makes the slots of a new bank read as empty.
    std::fill(data.begin(), data.end(), kEmptySlot);
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

int32_t CKyrDataBank::FromBinary(const uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (rspLen < KYR_LEN_BANK || data.size() < KYR_LEN_BANK) {
        return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP, rspLen);
    }
    InitRead(buf, KYR_LEN_BANK);
    CKyrRspData::Get(data.data(), KYR_LEN_BANK);
    return 1;
}

// Two limits apply: the family's slot count and the bytes really held, so a shorter buffer offers
// fewer slots. Extended slot 52 ends at 53 * 77 = 4081 and fits in 4096. Negative indexes are
// refused before the cast to size_t.
bool CKyrDataBank::SlotFits(int32_t index, int32_t slotSize, int32_t maxSlots) const noexcept {
    if (index < 0 || index >= maxSlots) return false;
    const size_t end = (static_cast<size_t>(index) + 1) * static_cast<size_t>(slotSize);
    return end <= data.size();
}

// Users are expected to lie without gaps from slot 0: counting stops at the first empty slot, and
// a record behind it is not counted.
int32_t CKyrDataBank::CountSlots(int32_t slotSize, int32_t maxSlots) const noexcept {
    int32_t n = 0;
    while (SlotFits(n, slotSize, maxSlots) &&
           data[static_cast<size_t>(n) * static_cast<size_t>(slotSize)] != kEmptySlot) {
        ++n;
    }
    return n;
}

// Gives 0 unless the matching family has been set, as ResetUserIterator does.
int32_t CKyrDataBank::CurrentBasicUserCount() const noexcept {
    if (mReaderFamily != KYR_FAMILY_KESTREL) return 0;
    return CountSlots(kBasicSize, kMaxBasicUsers);
}

int32_t CKyrDataBank::CurrentExtendedUserCount() const noexcept {
    if (mReaderFamily != KYR_FAMILY_ORIOLE) return 0;
    return CountSlots(kExtSize, kMaxExtendedUsers);
}

// Slot 0 starts at byte 0 for either record size, so this works without a family being set.
int32_t CKyrDataBank::HasUsers() const noexcept {
    return !data.empty() && data[0] != kEmptySlot ? 1 : 0;
}

// Call this before a walk: it chooses the record size, and index -1 places the cursor ahead of
// slot 0.
void CKyrDataBank::ResetUserIterator(KYR_FAMILY family) noexcept {
    mReaderFamily = family;
    mCurrentUserIndex = -1;
}

// Moves the cursor as well as testing, so call it once per user and then fetch the current one.
// When it returns false the cursor stays on the last user.
bool CKyrDataBank::HasNextUser() noexcept {
    const SlotKind kind = KindOf(mReaderFamily);
    if (kind.size == 0) return false;
    const int32_t next = mCurrentUserIndex + 1;
    if (!SlotFits(next, kind.size, kind.maxSlots)) return false;
    if (data[static_cast<size_t>(next) * static_cast<size_t>(kind.size)] == kEmptySlot) return false;
    mCurrentUserIndex = next;
    return true;
}

// A family other than the one set is refused, so a bank is not cut at the wrong record size. Slot
// 2 starts at byte 32 for basic records and at byte 154 for extended ones. The pointer leads into
// data, so writing through it changes the bank.
uint8_t* CKyrDataBank::Slot(KYR_FAMILY family, int32_t index) noexcept {
    const SlotKind kind = KindOf(family);
    if (mReaderFamily != family || kind.size == 0 || !SlotFits(index, kind.size, kind.maxSlots)) {
        return nullptr;
    }
    return data.data() + static_cast<size_t>(index) * static_cast<size_t>(kind.size);
}

std::unique_ptr<KYR_USER_RECORD> CKyrDataBank::GetBasicUserAt(int32_t recordIndex) {
    return DecodeSlot<CKyrUserRecord, KYR_USER_RECORD>(Slot(KYR_FAMILY_KESTREL, recordIndex), result);
}

bool CKyrDataBank::SetBasicUserAt(int32_t recordIndex, KYR_USER_RECORD& rec) {
    return EncodeSlot<CKyrUserRecord, kBasicSize>(Slot(KYR_FAMILY_KESTREL, recordIndex), rec);
}

std::unique_ptr<KYR_EXT_USER_RECORD> CKyrDataBank::GetExtendedUserAt(int32_t recordIndex) {
    return DecodeSlot<CKyrExtUserRecord, KYR_EXT_USER_RECORD>(Slot(KYR_FAMILY_ORIOLE, recordIndex),
                                                              result);
}

bool CKyrDataBank::SetExtendedUserAt(int32_t recordIndex, KYR_EXT_USER_RECORD& rec) {
    return EncodeSlot<CKyrExtUserRecord, kExtSize>(Slot(KYR_FAMILY_ORIOLE, recordIndex), rec);
}

// Before the first successful HasNextUser the index is -1, and the result is null.
std::unique_ptr<KYR_USER_RECORD> CKyrDataBank::GetCurrentBasicUser() {
    return GetBasicUserAt(mCurrentUserIndex);
}

bool CKyrDataBank::SetCurrentBasicUser(KYR_USER_RECORD& rec) {
    return SetBasicUserAt(mCurrentUserIndex, rec);
}

std::unique_ptr<KYR_EXT_USER_RECORD> CKyrDataBank::GetCurrentExtendedUser() {
    return GetExtendedUserAt(mCurrentUserIndex);
}

bool CKyrDataBank::SetCurrentExtendedUser(KYR_EXT_USER_RECORD& rec) {
    return SetExtendedUserAt(mCurrentUserIndex, rec);
}

// Writes to the first empty slot. With another family set the count is 0, but Slot then returns
// null and the append fails instead of overwriting slot 0.
bool CKyrDataBank::AppendBasicUser(KYR_USER_RECORD& rec) {
    const int32_t n = CurrentBasicUserCount();
    if (n >= kMaxBasicUsers) return false;
    return SetBasicUserAt(n, rec);
}

bool CKyrDataBank::AppendExtendedUser(KYR_EXT_USER_RECORD& rec) {
    const int32_t n = CurrentExtendedUserCount();
    if (n >= kMaxExtendedUsers) return false;
    return SetExtendedUserAt(n, rec);
}

// Takes exactly one full bank; with another size the old contents stay.
bool CKyrDataBank::Set(std::span<const uint8_t> aDataBank) noexcept {
    if (aDataBank.size() != KYR_LEN_BANK || data.size() < KYR_LEN_BANK) return false;
    std::copy(aDataBank.begin(), aDataBank.end(), data.begin());
    return true;
}

std::vector<uint8_t> CKyrDataBank::Get() const {
    // Starts as empty slots, so a bank holding fewer bytes is padded with 255.
    std::vector<uint8_t> out(KYR_LEN_BANK, kEmptySlot);
    std::copy_n(data.begin(), std::min<size_t>(data.size(), KYR_LEN_BANK), out.begin());
    return out;
}

}  // namespace Tarnwick::RdrAccess
