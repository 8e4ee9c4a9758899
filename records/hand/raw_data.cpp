// Raw byte payloads and payloads built from plain numbers or copied bytes.
#include "rdraccess/raw_data.h"

#include <algorithm>
#include <cstring>

namespace Tarnwick::RdrAccess {

// ---- CKyrRawData ---------------------------------------------------------

CKyrRawData::CKyrRawData(uint16_t maxbuf, uint16_t userLen)
    : CKyrRspData(maxbuf), userCmdLen(userLen), data(maxbuf, 0) {
    // Points p at the start of the buffer just allocated.
    Reset();
}

int32_t CKyrRawData::ToBinary(uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // A length beyond the largest payload or beyond what the buffer holds
    // would send bytes this object does not have.
    if (userCmdLen > kMaxCmdLen || userCmdLen > data.size()) {
        return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER, userCmdLen);
    }
    Init(buf, userCmdLen);
    Put(data.data(), userCmdLen);
    return 1;
}

int32_t CKyrRawData::FromBinary(const uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Takes the smaller of the response and the buffer. After a short response the bytes from n on
    // keep their earlier contents, which is why GetRespDataAsByteArray applies the same limit.
    const auto n = static_cast<uint16_t>(std::min<size_t>(rspLen, data.size()));
    InitRead(buf, n);
    Get(data.data(), n);
    return 1;
}

void CKyrRawData::Reset() noexcept {
    // Only the position and count start over; the bytes in data stay as they are.
    p = data.data();
    count = 0;
}

bool CKyrRawData::SetData(int32_t index, uint8_t sData) noexcept {
    if (index < 0 || static_cast<size_t>(index) >= data.size()) return false;
    data[static_cast<size_t>(index)] = sData;
    return true;
}

uint8_t CKyrRawData::GetData(int32_t index) const noexcept {
    // Returns 0 for an index outside the buffer, which a caller cannot tell from a stored 0.
    if (index < 0 || static_cast<size_t>(index) >= data.size()) return 0;
    return data[static_cast<size_t>(index)];
}

bool CKyrRawData::SetData(std::span<const uint8_t> sData) noexcept {
    // The span must be exactly kMaxCmdLen bytes; shorter input is refused, not padded.
    if (sData.size() != kMaxCmdLen || data.size() < kMaxCmdLen) return false;
    std::copy(sData.begin(), sData.end(), data.begin());
    return true;
}

bool CKyrRawData::SetMadData(std::span<const uint8_t> sData) noexcept {
    // Only the sector's length is overwritten, so any bytes of the buffer after it keep their
    // values.
    if (sData.size() != KYR_ML_LEN_MIFARE_MAD_SECTOR || data.size() < KYR_ML_LEN_MIFARE_MAD_SECTOR) {
        return false;
    }
    std::copy(sData.begin(), sData.end(), data.begin());
    return true;
}

std::vector<uint8_t> CKyrRawData::GetRespDataAsByteArray() const {
    const size_t n = std::min<size_t>(rspLen, data.size());
    return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<uint8_t> CKyrRawData::GetDataAsByteArray(uint16_t sLengthOfReturnedArray) const {
    // Asking for more than the buffer holds gives a shorter array, without padding.
    const size_t n = std::min<size_t>(sLengthOfReturnedArray, data.size());
    return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)};
}

void CKyrRawData::Dispose() noexcept {
    data.clear();
    data.shrink_to_fit();
    // The storage p pointed into has been released. With data empty, SetData refuses every index,
    // GetData returns 0 and ToBinary reports an error for any nonzero userCmdLen.
    p = nullptr;
    count = 0;
    ClearError();
}

// ---- CKyrCmdDataSpecial --------------------------------------------------

CKyrCmdDataSpecial::CKyrCmdDataSpecial(uint8_t b) : CKyrRspData(1), byteData(b), dataType(KYR_BYTE) {}

CKyrCmdDataSpecial::CKyrCmdDataSpecial(uint16_t w, bool sBigEndean)
    : CKyrRspData(2), wordData(w), dataType(KYR_WORD), mbBigEndean(sBigEndean) {}

CKyrCmdDataSpecial::CKyrCmdDataSpecial(uint32_t dw)
    : CKyrRspData(4), dwordData(dw), dataType(KYR_DWORD) {}

CKyrCmdDataSpecial::CKyrCmdDataSpecial(const uint8_t* src, uint16_t n)
    : CKyrRspData(n), dataType(KYR_VOIDP) {
    if (src != nullptr) {
        Keep(std::span<const uint8_t>(src, n));
        mHasData = true;
    }
}

CKyrCmdDataSpecial::CKyrCmdDataSpecial(std::span<const uint8_t> o)
    : CKyrRspData(static_cast<uint16_t>(std::min<size_t>(o.size(), 0xFFFF))), dataType(KYR_OBJECT) {
    if (o.size() <= CKyrRawData::kMaxCmdLen) {
        Keep(o);
        mHasData = true;
    }
}

int32_t CKyrCmdDataSpecial::ToBinary(uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, len);
    switch (dataType) {
        case KYR_BYTE:
            Put(byteData);
            break;
        case KYR_WORD:
            if (mbBigEndean) {
                Put(static_cast<uint8_t>(wordData >> 8));
                Put(static_cast<uint8_t>(wordData));
            } else {
                Put(wordData);
            }
            break;
        case KYR_DWORD:
            Put(dwordData);
            break;
        case KYR_VOIDP:
        case KYR_OBJECT:
            // No bytes to copy (a null source), or more than a payload holds.
            if (!mHasData || len > CKyrRawData::kMaxCmdLen) {
                return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER, len);
            }
            Put(Bytes(), len);
            break;
    }
    return 1;
}

int32_t CKyrCmdDataSpecial::FromBinary(const uint8_t*) {
    // These payloads are only sent, so decoding reports an error whatever the buffer holds.
    return _SetError(kModule, __LINE__, KYR_ERROR_NOT_IMPLEMENTED);
}

}  // namespace Tarnwick::RdrAccess
