// The finger reader's configuration block and its 256-byte codec.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "rdraccess/finger_identifiers.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// Enumerations of the finger setup; each travels as one byte (its low byte).
enum KYR_SEC_FINGER_MODE : int32_t {
    KYR_SEC_FINGER_MODE_DISABLED = 0,
    KYR_SEC_FINGER_MODE_ALT_FINGER = 1,
    KYR_SEC_FINGER_MODE_DURESS_SIGNAL = 2,
};

enum KYR_BEEPER_ENABLE_TYPE : int32_t {
    KYR_BEEPER_DISABLED = 0,
    KYR_BEEPER_ENABLED = 1,
};

enum KYR_EXT_LED_TYPE : int32_t {
    KYR_LED_CONTROL_INTERNAL = 0,
    KYR_LED_CONTROL_EXTERNAL = 1,
};

enum KYR_EXT_BELL_TYPE : int32_t {
    KYR_BELL_CONTROL_INTERNAL = 0,
    KYR_BELL_CONTROL_EXTERNAL = 1,
};

enum KYR_ML_COMM_TYPE : int32_t {
    KYR_ML_COMM_NONE = 0,
    KYR_ML_COMM_RS232 = 1,
    KYR_ML_COMM_RS485 = 2,
    KYR_ML_COMM_ETHERNET = 3,
};

enum KYR_ML_BAUD_TYPE : int32_t {
    KYR_ML_BAUD_4800 = 0,
    KYR_ML_BAUD_9600 = 1,
    KYR_ML_BAUD_19200 = 2,
    KYR_ML_BAUD_28800 = 3,
    KYR_ML_BAUD_38400 = 4,
    KYR_ML_BAUD_57600 = 5,
};

enum KYR_ML_OUTPUT_MODE_TYPE : int32_t {
    KYR_ML_OUTPUT_DISABLED = 0,
    KYR_ML_OUTPUT_TO_WEIGAND_DEVICE = 1,
};

enum KYR_ML_DESFIRE_COMPRESSION : int32_t {
    DESFIRE_NO_COMPRESSION = 1,
    DESFIRE_MIN_COMPRESSION = 2,
    DESFIRE_MID_COMPRESSION = 3,
    DESFIRE_MAX_COMPRESSION = 4,
};

enum KYR_ML_DESFIRE_COMMUNICATION : int32_t {
    DESFIRE_COMMUNICATION_PLAIN_TEXT = 1,
    DESFIRE_COMMUNICATION_CIPHERED = 2,
    DESFIRE_COMMUNICATION_MACED = 3,
};

enum KYR_ML_DESFIRE_CARDTYPE : int32_t {
    DESFIRE_KYR_CARD = 1,
    DESFIRE_CAC_CARD = 2,
    DESFIRE_TWIC_CARD = 3,
};

enum KYR_ML_MIFARE_TYPE : int32_t {
    MIFARE_TYPE_DESFIRE = 1,
    MIFARE_TYPE_STANDARD = 2,
};

enum KYR_ML_MIFARESTD_COMPRESSION : int32_t {
    MIFARESTD_NO_COMPRESSION = 1,
    MIFARESTD_MIN_COMPRESSION = 2,
    MIFARESTD_MID_COMPRESSION = 3,
    MIFARESTD_MAX_COMPRESSION = 4,
};

// The five card-format numbers a finger reader accepts as input.
class KYR_ML_CARD_IN_FMT_ARRAY {
public:
    static constexpr int32_t KYR_ML_CARD_FMT_ARRAY_LEN = 5;

    bool IsEquivalentTo(const KYR_ML_CARD_IN_FMT_ARRAY& o) const noexcept {
        return pCardFmt == o.pCardFmt;
    }

    std::array<uint16_t, KYR_ML_CARD_FMT_ARRAY_LEN> pCardFmt{75, 117, 122, 256, 1};
};

// iCLASS application screens of 16 and 2 bytes, zero when new.
template <size_t N>
class KYR_ML_ICLASS_APP_SCREEN {
public:
    static constexpr int32_t kLen = static_cast<int32_t>(N);

    bool IsEquivalentTo(const KYR_ML_ICLASS_APP_SCREEN& o) const noexcept {
        return pScreen == o.pScreen;
    }

    std::array<uint8_t, N> pScreen{};
};

using KYR_ML_ICLASS_APP_SCREEN16 = KYR_ML_ICLASS_APP_SCREEN<16>;
using KYR_ML_ICLASS_APP_SCREEN2 = KYR_ML_ICLASS_APP_SCREEN<2>;
inline constexpr int32_t KYR_ML_LEN_ICLASS_APP_SCREEN16 = 16;
inline constexpr int32_t KYR_ML_LEN_ICLASS_APP_SCREEN2 = 2;

// The finger reader's setup as the host sees it.
//
// The five passwords are secrets: the codec marks its payload for masking in
// the traffic log and the channel dumps, and the record wipes its payload
// image and its passwords when it ends.
class KYR_ML_SETUP {
public:
    static constexpr int32_t KYR_ML_LEN_SETUP = 256;
    static constexpr int32_t KYR_ML_LEN_SETUP_RESERVED = 88;
    // The number of meaningful payload bytes, written into every setup sent.
    static constexpr uint16_t kSetupDataLen = 168;

    // Defaults as documented per field; the one-character passwords come
    // from CKyrGlobals::mlSetupDefaultPasswords.
    KYR_ML_SETUP();
    KYR_ML_SETUP(const KYR_ML_SETUP&) = default;
    KYR_ML_SETUP& operator=(const KYR_ML_SETUP&) = default;
    ~KYR_ML_SETUP();

    // Wipes `raw` and the passwords. Idempotent.
    void Dispose() noexcept;

    // Every field but setupDataLen and raw, passwords and ready string by
    // their text.
    bool IsEquivalentTo(const KYR_ML_SETUP& o) const noexcept;

    uint16_t setupDataLen = kSetupDataLen;
    std::array<KYR_ML_PASSWORD, KYR_ML_PASSWORD::KYR_ML_MAX_PASSWORDS> passwords;
    uint16_t threshold = 63;
    uint8_t idLength = 25;
    KYR_SEC_FINGER_MODE secondaryFingerMode = KYR_SEC_FINGER_MODE_ALT_FINGER;
    uint8_t numberOfTries = 3;
    uint16_t autoResumeTimeout = 300;
    KYR_ML_READY_STRING readyStr;
    KYR_BEEPER_ENABLE_TYPE beeperEnable = KYR_BEEPER_ENABLED;
    KYR_EXT_LED_TYPE extLED = KYR_LED_CONTROL_INTERNAL;
    KYR_EXT_BELL_TYPE extBell = KYR_BELL_CONTROL_INTERNAL;
    uint8_t readerAddr = 0;
    KYR_ML_COMM_TYPE commType = KYR_ML_COMM_RS485;
    KYR_ML_BAUD_TYPE baudRate = KYR_ML_BAUD_9600;
    KYR_IP_ADDR ipAddress;
    KYR_IP_ADDR subnetMask{{255, 255, 255, 0}};
    uint16_t facilityCode = 255;
    KYR_ML_OUTPUT_MODE_TYPE outputMode = KYR_ML_OUTPUT_TO_WEIGAND_DEVICE;
    uint16_t cardSynthFmt = 1;
    uint16_t cardOutFmt = 65535;
    KYR_ML_CARD_IN_FMT_ARRAY pCardInFmts;
    uint8_t idOverflowOption = 0;
    uint8_t idUnknownOption = 0;
    uint8_t bioRejectOption = 0;
    uint8_t duressOption = 2;
    uint16_t idUnknownValue = 0;
    uint16_t bioRejectValue = 0;
    uint16_t duressValue = 0;
    KYR_IP_ADDR pGatewayAddr;
    uint16_t siteCode = 0;
    uint16_t companyCode = 0;
    uint32_t expiry = 0;
    uint16_t issueCode = 0;
    uint8_t iClassFormat = 0;
    uint8_t iClassCompression = 0;
    KYR_ML_ICLASS_APP_SCREEN16 piClassApp16Screen;
    KYR_ML_ICLASS_APP_SCREEN2 piClassApp2Screen;
    KYR_ML_DESFIRE_COMPRESSION DESFireCompression = DESFIRE_MAX_COMPRESSION;
    KYR_ML_DESFIRE_COMMUNICATION DESFireCommunication = DESFIRE_COMMUNICATION_PLAIN_TEXT;
    KYR_ML_DESFIRE_CARDTYPE DESFireCardType = DESFIRE_KYR_CARD;
    KYR_ML_MIFARE_TYPE B5Type = MIFARE_TYPE_STANDARD;
    KYR_ML_MIFARESTD_COMPRESSION MifareStdCompression = MIFARESTD_MAX_COMPRESSION;
    uint8_t MifareUseMAD = 0;
    uint16_t lockOpenTimeout = 10;
    // The payload of the last encode or decode of this record (the reserved
    // bytes zero).
    std::array<uint8_t, KYR_ML_LEN_SETUP> raw{};
};

// Codec of the finger setup (256 bytes both ways). The payload is marked
// SECRET: it carries the passwords.
class CKyrMLSetup : public CKyrRspData {
public:
    static constexpr uint16_t kLen = KYR_ML_SETUP::KYR_ML_LEN_SETUP;

    explicit CKyrMLSetup(KYR_ML_SETUP* s) noexcept;
    static std::unique_ptr<CKyrMLSetup> GetNewInstance();

    // Runs Verify (a refused field raises its data error before anything is
    // written), sets setupDataLen to 168, builds the layout in the record's
    // raw and copies it to buf.
    int32_t ToBinary(uint8_t* buf) override;
    // Needs reply code 55 (bit 7 ignored) and 256 bytes; every field is read
    // as received. On failure the record is left as it was.
    int32_t FromBinary(const uint8_t* buf) override;
    // Raises the data error of the first check that refuses a field.
    void Verify() const;

    KYR_ML_SETUP* s;
};

}  // namespace Tarnwick::RdrAccess
