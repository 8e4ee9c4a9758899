// The hand reader's main configuration block and its 128-byte codec.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "rdraccess/identifiers.h"
#include "rdraccess/payload.h"
#include "rdraccess/time.h"

namespace Tarnwick::RdrAccess {

// Data rate of a reader port (one byte on the wire).
enum KYR_BAUD : int32_t {
    KYR_38400 = 0,
    KYR_19200 = 1,
    KYR_9600 = 2,
    KYR_4800 = 3,
    KYR_2400 = 4,
    KYR_1200 = 5,
    KYR_600 = 6,
    KYR_300 = 7,
};

enum KYR_OPERATING_MODE : int32_t {
    KYR_STAND_ALONE = 0,
    KYR_MASTER = 1,
    KYR_REMOTE = 2,
};

enum KYR_OUTPUT_MODE : int32_t {
    KYR_LOCK = 0,
    KYR_CARD_READER_EMULATION = 1,
};

// The reader's setup as the host sees it.
//
// The five passwords are secrets: no string form of this record exists, the
// codec marks its payload for masking in the traffic log, and the record
// wipes its password-bearing buffers when it ends.
class KYR_SETUP_DATA {
public:
    static constexpr int32_t KYR_NUM_PASSWORDS = 5;
    static constexpr size_t kPayloadLen = 128;
    // Bytes 105 to 127 of the payload: the library does not interpret them,
    // it keeps those of a decoded setup and writes them back with it.
    static constexpr size_t kTrailingLen = 23;

    // Defaults as documented per field; the one-character passwords come
    // from CKyrGlobals::setupDefaultPasswords.
    KYR_SETUP_DATA();
    KYR_SETUP_DATA(const KYR_SETUP_DATA&) = default;
    KYR_SETUP_DATA& operator=(const KYR_SETUP_DATA&) = default;
    ~KYR_SETUP_DATA();

    // Wipes `raw` (it holds the password blocks). Idempotent.
    void Dispose() noexcept;

    // Passwords, then both daylight-saving dates, then every scalar field
    // from threshold to display12Hour; `raw` and the trailing bytes are not compared.
    bool IsEquivalentTo(const KYR_SETUP_DATA& other) const noexcept;

    uint16_t threshold = 100;      // sent within 30 to 250
    int32_t auxFlag = 1;
    uint16_t auxTimeout = 5;
    int32_t printFlag = 1;
    int32_t statusFlag = 0;
    int32_t auxAlarmFlagD = 0;
    int32_t auxAlarmFlagA = 0;
    int32_t auxAlarmFlagI = 0;
    int32_t auxAlarmFlagT = 0;
    int32_t auxAlarmFlagP = 0;
    uint16_t lockTime = 5;
    uint16_t shuntTime = 10;
    KYR_BAUD networkBaudIndex = KYR_9600;
    KYR_BAUD printerBaudIndex = KYR_9600;
    uint8_t readerAddress = 0;
    uint16_t facilityCode = 50;
    KYR_OPERATING_MODE operatingMode = KYR_REMOTE;
    KYR_OUTPUT_MODE outputMode = KYR_LOCK;
    int32_t beeperFlag = 1;
    uint8_t idLength = 11;
    uint8_t accountingMode = 0;
    uint8_t unlockTimeZone = KYR_TZ_NEVER;
    uint8_t auxTimeZone = KYR_TZ_NEVER;
    int32_t auxDuressFlag = 0;
    uint8_t duressCharacter = '*';
    uint8_t numberOfTries = 3;
    KYR_TIME_DATE pDlsOn;   // month, day, hour and minute are used
    KYR_TIME_DATE pDlsOff;  // month, day, hour and minute are used
    int32_t display12Hour = 0;
    // The payload of the last encode or decode of this record (reserved and
    // trailing bytes zero after a decode).
    std::array<uint8_t, kPayloadLen> raw{};
    std::array<KYR_PASSWORD, KYR_NUM_PASSWORDS> passwords;
    // Bytes 105 to 127 of the setup this record was decoded from; zeros for a new record.
    std::array<uint8_t, kTrailingLen> trailingBytes{};
};

// Codec of the setup (128 bytes both ways). The payload is marked SECRET.
class CKyrSetup : public CKyrRspData {
public:
    static constexpr uint16_t kLen = 128;

    explicit CKyrSetup(KYR_SETUP_DATA* s) noexcept;
    static std::unique_ptr<CKyrSetup> GetNewInstance();

    // Runs the field checks; the password blocks, end markers and padding
    // are built in the payload, so the record's passwords stay as they were.
    // The threshold is stored back into the record limited to 30 to 250.
    int32_t ToBinary(uint8_t* buf) override;
    // Needs reply code 57 (bit 7 ignored) and 128 bytes; on failure the
    // record is left as it was.
    int32_t FromBinary(const uint8_t* buf) override;
    // Raises the data error of the first check that refuses a field.
    void Verify() const;

    // A copy of the last setup payload any CKyrSetup of the process decoded
    // (zeros before the first), with the password blocks blanked. Reading
    // and replacing it are done under a lock of its own.
    static std::array<uint8_t, kLen> LastSetupPayload();

    KYR_SETUP_DATA* s;
};

}  // namespace Tarnwick::RdrAccess
