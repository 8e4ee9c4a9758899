/*
 * Turns a Wiegand card format record into a fixed kLen-byte image and back. SetGrid and SetMapping
 * fill the two tables of the record, and CKyrMLWiegandFormat then works on that record through a
 * pointer it keeps. ToBinary and FromBinary walk the fields in the same order, so a change to one
 * needs the same change in the other.
 */
#include "rdraccess/finger_card_format.h"

#include <algorithm>

namespace Tarnwick::RdrAccess {

namespace {

constexpr uint8_t kFormatTag = 'W';

// An oversized source is refused before dst is touched. A shorter one is zero-padded: three bytes
// fill the first three slots and clear the rest, so nothing from an earlier, longer table
// survives.
bool SetPadded(std::array<uint8_t, KYR_MAX_WIEGAND_FORMAT_LEN>& dst,
               std::span<const uint8_t> src) noexcept {
    if (src.size() > dst.size()) return false;
    std::copy(src.begin(), src.end(), dst.begin());
    std::fill(dst.begin() + static_cast<std::ptrdiff_t>(src.size()), dst.end(), uint8_t{0});
    return true;
}

}  // namespace

bool KYR_ML_WIEGAND_FORMAT::SetGrid(std::span<const uint8_t> g) { return SetPadded(grid, g); }

bool KYR_ML_WIEGAND_FORMAT::SetMapping(std::span<const uint8_t> m) { return SetPadded(mapping, m); }

CKyrMLWiegandFormat::CKyrMLWiegandFormat(KYR_ML_WIEGAND_FORMAT* rec) noexcept
    : CKyrRspData(kLen), s(rec) {}

std::unique_ptr<CKyrMLWiegandFormat> CKyrMLWiegandFormat::GetNewInstance() {
    return std::make_unique<CKyrMLWiegandFormat>(nullptr);
}

int32_t CKyrMLWiegandFormat::ToBinary(uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // A wrapper from GetNewInstance has no record, which is an error here, while FromBinary treats
    // it as nothing to store and returns 1.
    if (s == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    const KYR_ML_WIEGAND_FORMAT& f = *s;
    Init(buf, kLen);
    Put(kFormatTag);
    PutBE16(f.formatNum);
    Put(f.pFormatName.str.data(), static_cast<uint16_t>(f.pFormatName.str.size()));
    // kFlagsSent is merged only into the outgoing byte; the record's own flags stay as they were.
    Put(static_cast<uint8_t>(f.flags | kFlagsSent));
    Put(f.bitCount);
    Put(f.grid.data(), static_cast<uint16_t>(f.grid.size()));
    Put(f.mapping.data(), static_cast<uint16_t>(f.mapping.size()));
    return 1;
}

int32_t CKyrMLWiegandFormat::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    InitRead(buf, kLen);
    GetByte();  // the format tag, not checked
    KYR_ML_WIEGAND_FORMAT& f = *s;
    f.formatNum = GetWordBE();
    Get(f.pFormatName.str.data(), static_cast<uint16_t>(f.pFormatName.str.size()));
    f.flags = GetByte();
    f.bitCount = GetByte();
    Get(f.grid.data(), static_cast<uint16_t>(f.grid.size()));
    Get(f.mapping.data(), static_cast<uint16_t>(f.mapping.size()));
    return 1;
}

}  // namespace Tarnwick::RdrAccess
