// Finger-reader controls: beeper, LEDs, the card-format number of a delete
// and the test message.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// How many beeps and how long each one (in the reader's units).
struct KYR_ML_BEEPER_CTRL {
    static constexpr uint16_t KYR_LEN_ML_BEEPER_CTRL = 2;

    uint8_t beepDuration = 0;  // 0 to 7
    uint8_t numBeeps = 0;      // 0 to 15
};

enum KYR_ML_LED_OPER_TYPE : int32_t {
    KYR_ML_LED_RED_GREEN_OFF = 0,
    KYR_ML_LED_RED_ON = 1,
    KYR_ML_LED_GREEN_ON = 2,
    KYR_ML_LED_RED_FLASH = 3,
};

struct KYR_ML_LED_CTRL {
    static constexpr uint16_t KYR_LEN_ML_LED_CTRL = 3;

    KYR_ML_LED_OPER_TYPE LEDOper = KYR_ML_LED_RED_GREEN_OFF;
    uint8_t flashRateUnits = 0;
    uint8_t maxDurationSec = 0;
};

// Payload of the beeper command: duration, then number of beeps.
class CKyrMLBeeperCtrl : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = KYR_ML_BEEPER_CTRL::KYR_LEN_ML_BEEPER_CTRL;

    explicit CKyrMLBeeperCtrl(const KYR_ML_BEEPER_CTRL* s = nullptr) noexcept;

    // 1, or 0 with KYR_ERROR_NULLBUFFER; without a record nothing is written.
    int32_t ToBinary(uint8_t* buf) override;
    // Duration and count; raises a data error on refusal. Not called by
    // ToBinary: a host may send values the checks would refuse.
    void Verify() const;

    const KYR_ML_BEEPER_CTRL* s = nullptr;
};

// Payload of the LED command: the operation's low byte, the flash rate and
// the duration in seconds.
class CKyrMLLedCtrl : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = KYR_ML_LED_CTRL::KYR_LEN_ML_LED_CTRL;

    explicit CKyrMLLedCtrl(const KYR_ML_LED_CTRL* s = nullptr) noexcept;

    int32_t ToBinary(uint8_t* buf) override;
    // Operation and rate; not called by ToBinary.
    void Verify() const;

    const KYR_ML_LED_CTRL* s = nullptr;
};

// Payload of the card-format delete: the number, high byte first.
class CKyrMLCardFormatNum : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = 2;

    explicit CKyrMLCardFormatNum(uint16_t formatNum = 0) noexcept;

    int32_t ToBinary(uint8_t* buf) override;
    // Checks nothing.
    void Verify() const noexcept {}

    uint16_t s = 0;
};

// The test message: bytes the reader echoes. The command payload is the
// message as it is; a reply's payload is copied back into the message.
class CKyrMLTestMsg : public CKyrRspData {
public:
    // The longest message one frame carries: the frame's binary image (7
    // header bytes, 2 length bytes, the command code, the message and a
    // 2-byte CRC) fills the 4200-byte build buffer.
    static constexpr int32_t kMaxDataLength = 4188;

    // A message of sDataLength bytes, all zero; the host fills GetData().
    // A length outside 0 to kMaxDataLength makes an empty message that
    // refuses to be sent (KYR_ERROR_INVALID_PARAMETER, also kept in its
    // error).
    explicit CKyrMLTestMsg(int32_t sDataLength);

    CKyrMLTestMsg(const CKyrMLTestMsg&) = delete;
    CKyrMLTestMsg& operator=(const CKyrMLTestMsg&) = delete;

    // True when the length given at construction was accepted.
    bool IsValidLength() const noexcept { return m_validLength; }
    int32_t GetDataLength() const noexcept { return mDataLength; }
    std::span<uint8_t> GetData() noexcept { return {mpData.get(), static_cast<size_t>(mDataLength)}; }
    std::span<const uint8_t> GetData() const noexcept {
        return {mpData.get(), static_cast<size_t>(mDataLength)};
    }

    // Copies exactly the message's length; 0 with the error for a refused
    // length or no buffer.
    int32_t ToBinary(uint8_t* buf) override;
    // Copies the reply's payload, at most the message's length, over the
    // first bytes of the message; the rest stays. Neither the code nor a
    // minimum length is checked; an empty reply copies nothing.
    int32_t FromBinary(const uint8_t* buf) override;

    std::unique_ptr<uint8_t[]> mpData;
    int32_t mDataLength = 0;

private:
    bool m_validLength = false;
};

}  // namespace Tarnwick::RdrAccess
