// The hand reader's extended setup: idle text, auxiliary outputs, language,
// modem ring settings, rule options and time-and-attendance bytes; a
// 128-byte block both ways.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "rdraccess/identifiers.h"
#include "rdraccess/payload.h"
#include "rdraccess/time.h"

namespace Tarnwick::RdrAccess {

// Bits of the 16-bit event mask of an auxiliary output (bits 13 to 15 unused).
enum KYR_AUX_EVENT_FLAG_MAP : int32_t {
    KYR_AUXOUT_TAMPER = 1,
    KYR_AUXOUT_TZVIOL = 2,
    KYR_AUXOUT_IDREF = 4,
    KYR_AUXOUT_DURESS = 8,
    KYR_AUXOUT_AUXIN1 = 16,
    KYR_AUXOUT_AUXIN2 = 32,
    KYR_AUXOUT_DOOR = 64,
    KYR_AUXOUT_TRYAGAIN = 128,
    KYR_AUXOUT_F1KEY = 256,
    KYR_AUXOUT_F2KEY = 512,
    KYR_AUXOUT_POWER = 1024,
    KYR_AUXOUT_UNLOCK = 2048,
    KYR_AUXOUT_AUXKPD = 4096,
};

// The same events as bit numbers (there is none for the keypad event).
enum KYR_AUXOUT_ON_EVENTS : int32_t {
    KYR_AUXOUT_ON_TAMPER = 0,
    KYR_AUXOUT_ON_TZVIOL = 1,
    KYR_AUXOUT_ON_IDREF = 2,
    KYR_AUXOUT_ON_DURESS = 3,
    KYR_AUXOUT_ON_AUXIN1 = 4,
    KYR_AUXOUT_ON_AUXIN2 = 5,
    KYR_AUXOUT_ON_DOOR = 6,
    KYR_AUXOUT_ON_TRYAGAIN = 7,
    KYR_AUXOUT_ON_F1KEY = 8,
    KYR_AUXOUT_ON_F2KEY = 9,
    KYR_AUXOUT_ON_POWER = 10,
    KYR_AUXOUT_ON_UNLOCK = 11,
};

enum KYR_AUX_CLEAR_FLAGS : int32_t {
    KYR_AUXCLR_VERIFY = 1,
};

enum KYR_LANGUAGE : int32_t {
    KYR_LANG_0 = 0,
    KYR_LANG_ENGLISH = 1,
    KYR_LANG_JAPANESE = 2,
    KYR_LANG_FRENCH = 3,
    KYR_LANG_ITALIAN = 4,
    KYR_LANG_SPANISH = 5,
    KYR_LANG_GERMAN = 6,
    KYR_LANG_RUSSIAN = 7,
    KYR_LANG_INDONESIAN = 8,
    KYR_LANG_PORTUGUESE = 9,
    KYR_LANG_POLISH = 10,
    KYR_LANG_DUTCH = 11,
    KYR_LANG_INVALID = 12,
};

enum KYR_DATE_FORMAT : int32_t {
    KYR_DATE_FORMAT_0 = 0,
    KYR_DATE_FORMAT_1 = 1,
    KYR_DATE_FORMAT_2 = 2,
    KYR_DATE_FORMAT_3 = 3,
    KYR_DATE_FORMAT_4 = 4,
    KYR_DATE_FORMAT_5 = 5,
    KYR_DATE_FORMAT_6 = 6,
    KYR_DATE_FORMAT_7 = 7,
    KYR_DATE_FORMAT_INVALID = 8,
};

// Named bits of the extended setup's rule byte.
enum KYR_RULE_FLAGS : int32_t {
    KYR_ENABLE_TA_STANDOFF_MASK = 64,
    KYR_ENABLE_PW_L5_MENU_MASK = 128,
};

// Which events switch an auxiliary output on; each flag is one bit of the mask.
class KYR_AUX_EVENT_FLAGS {
public:
    int32_t tamper = 0;
    int32_t tzviol = 0;
    int32_t idref = 0;
    int32_t duress = 0;
    int32_t auxin1 = 0;
    int32_t auxin2 = 0;
    int32_t door = 0;
    int32_t tryagain = 0;
    int32_t f1key = 0;
    int32_t f2key = 0;
    int32_t power = 0;
    int32_t unlock = 0;
    int32_t auxkpd = 0;

    // The 16-bit mask: each non-zero flag sets its bit.
    uint16_t GetMask() const noexcept;
    // Each flag becomes 0 or 1 from its bit; bits 13 to 15 set nothing.
    void SetMask(uint16_t mask) noexcept;

    bool IsEquivalentTo(const KYR_AUX_EVENT_FLAGS& other) const noexcept;
};

// When an auxiliary output is switched off again (bit 0 of a byte).
class KYR_AUX_CLEAR_FLAG {
public:
    int32_t onverified = 1;

    bool IsEquivalentTo(const KYR_AUX_CLEAR_FLAG& other) const noexcept {
        return onverified == other.onverified;
    }
};

class KYR_AUX_OUTPUT_SETUP {
public:
    KYR_AUX_EVENT_FLAGS pFlags;
    uint16_t time = 5;
    KYR_AUX_CLEAR_FLAG pClear;
    uint8_t tz = KYR_TZ_NEVER;

    bool IsEquivalentTo(const KYR_AUX_OUTPUT_SETUP& other) const noexcept;
};

// The extended setup as the host sees it.
class KYR_EXT_SETUP_DATA {
public:
    static constexpr size_t kPayloadLen = 128;

    KYR_EXT_SETUP_DATA() { Init(false); }
    // A record for the ROBIN model shows "ENTER ID" when idle instead of "READY".
    explicit KYR_EXT_SETUP_DATA(bool bIsROBIN) { Init(bIsROBIN); }

    // Sets every field to its default.
    void Init(bool bIsROBIN);

    // Compares the fields from pReadyStr to defFKMasks; the rule byte, its
    // two options, the nine output and time-and-attendance bytes and `raw`
    // are not compared.
    bool IsEquivalentTo(const KYR_EXT_SETUP_DATA& other) const noexcept;

    KYR_READY_STRING pReadyStr;
    uint8_t serMode = 0;
    KYR_AUX_EVENT_FLAGS pAux0Flags;
    KYR_AUX_OUTPUT_SETUP pAux1;
    KYR_AUX_OUTPUT_SETUP pAux2;
    int32_t orDlogFlag = 1;
    uint8_t timeScale = 0;
    uint8_t auxKpdCtrl = 0;
    KYR_LANGUAGE langType = KYR_LANG_ENGLISH;
    KYR_DATE_FORMAT dateFmt = KYR_DATE_FORMAT_1;
    uint8_t ringCount = 0;
    uint8_t ringTimeout = 0;
    uint8_t ringDelay = 0;
    uint16_t defFKMasks = 0;
    // Bits 6 and 7 are sent exactly as enableTAStandoff and enable_PwL5Menu
    // say; the other bits as they stand here.
    uint8_t ruleFlag = 0;
    uint8_t enableTAStandoff = 0;
    uint8_t enable_PwL5Menu = 0;
    uint8_t out4C1 = 0;
    uint8_t out4C2 = 0;
    uint8_t out4C3 = 0;
    uint8_t taSO1 = 0;
    uint8_t taSO2 = 0;
    uint8_t taSO3 = 0;
    uint8_t taBC1 = 0;
    uint8_t taBC2 = 0;
    uint8_t taBC3 = 0;
    // The payload of the last encode or decode of this record.
    std::array<uint8_t, kPayloadLen> raw{};
};

// Codec of the extended setup (128 bytes both ways).
class CKyrExtSetup : public CKyrRspData {
public:
    static constexpr uint16_t kLen = 128;

    explicit CKyrExtSetup(KYR_EXT_SETUP_DATA* s) noexcept;
    static std::unique_ptr<CKyrExtSetup> GetNewInstance();

    // Runs the field checks, then writes the layout; the record keeps its
    // fields (only `raw` takes the payload).
    int32_t ToBinary(uint8_t* buf) override;
    // Needs reply code 65 (bit 7 ignored) and 128 bytes; on failure the
    // record is left as it was.
    int32_t FromBinary(const uint8_t* buf) override;
    // Raises the data error of the first check that refuses a field.
    void Verify() const;

    KYR_EXT_SETUP_DATA* s;
};

}  // namespace Tarnwick::RdrAccess
