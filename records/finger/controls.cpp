/*
 * Builds the payloads for beeper, LED, card format number and test message exchanges. The beeper
 * and LED wrappers read a caller's record through a pointer, so it must still exist when ToBinary
 * or Verify runs. The test message owns its buffer instead, sends it with ToBinary and has
 * FromBinary overwrite it with the echo.
 */
#include "rdraccess/finger_controls.h"

#include <algorithm>
#include <cstring>

#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

// ---- Beeper

CKyrMLBeeperCtrl::CKyrMLBeeperCtrl(const KYR_ML_BEEPER_CTRL* ctrl) noexcept : CKyrCmdData(kLen), s(ctrl) {}

// With no record this reports success and leaves buf untouched, so the null record test has to
// come before the null buffer test.
int32_t CKyrMLBeeperCtrl::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, kLen);
    Put(s->beepDuration);
    Put(s->numBeeps);
    return 1;
}

void CKyrMLBeeperCtrl::Verify() const {
    if (s == nullptr) return;
    VerifyMLBeepDur(s->beepDuration);
    VerifyMLNumBeeps(s->numBeeps);
}

// ---- LEDs

CKyrMLLedCtrl::CKyrMLLedCtrl(const KYR_ML_LED_CTRL* ctrl) noexcept : CKyrCmdData(kLen), s(ctrl) {}

int32_t CKyrMLLedCtrl::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, kLen);
    // Only the low byte of LEDOper is sent, so 0x0102 would go out as 0x02.
    Put(static_cast<uint8_t>(s->LEDOper & 0xFF));
    Put(s->flashRateUnits);
    Put(s->maxDurationSec);
    return 1;
}

void CKyrMLLedCtrl::Verify() const {
    if (s == nullptr) return;
    VerifyMLLedOper(s->LEDOper);
    VerifyMLLedRate(s->flashRateUnits);
}

// ---- Card-format number

CKyrMLCardFormatNum::CKyrMLCardFormatNum(uint16_t formatNum) noexcept : CKyrCmdData(kLen), s(formatNum) {}

// The number is held by value, so there is no null record case. The high byte goes first: 0x1234
// is sent as 0x12, 0x34.
int32_t CKyrMLCardFormatNum::ToBinary(uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, kLen);
    Put(static_cast<uint8_t>(s >> 8));
    Put(static_cast<uint8_t>(s & 0xFF));
    return 1;
}

// ---- Test message

CKyrMLTestMsg::CKyrMLTestMsg(int32_t sDataLength)
    : CKyrRspData(0), m_validLength(sDataLength >= 0 && sDataLength <= kMaxDataLength) {
    // A constructor cannot return the error, so it is recorded here and m_validLength makes
    // ToBinary report it again.
    if (!m_validLength) {
        _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
        return;
    }
    mDataLength = sDataLength;
    len = static_cast<uint16_t>(sDataLength);
    // The extra byte keeps the allocation non-empty for length 0, and make_unique zeroes the whole
    // buffer.
    mpData = std::make_unique<uint8_t[]>(static_cast<size_t>(sDataLength) + 1);
}

int32_t CKyrMLTestMsg::ToBinary(uint8_t* buf) {
    if (!m_validLength) return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, len);
    Put(mpData.get(), len);
    return 1;
}

int32_t CKyrMLTestMsg::FromBinary(const uint8_t* buf) {
    // An echo of an empty message has nothing to copy.
    if (rspLen == 0) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // The smaller length bounds the copy on both sides. For a 10-byte message, a 20-byte echo
    // stores 10 bytes and a 6-byte echo stores 6, leaving the last four as they were.
    const uint16_t n = static_cast<uint16_t>(std::min<int32_t>(rspLen, mDataLength));
    if (n == 0) return 1;
    InitRead(buf);
    Get(mpData.get(), n);
    return 1;
}

}  // namespace Tarnwick::RdrAccess
