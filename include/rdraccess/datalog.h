// The hand reader's event log: one 18-byte record per event, and the codec
// that spreads a record's raw operands into named fields by event format.
#pragma once

#include <cstdint>
#include <memory>

#include "rdraccess/identifiers.h"
#include "rdraccess/payload.h"
#include "rdraccess/time.h"

namespace Tarnwick::RdrAccess {

// Event code of a datalog record (one byte on the wire). A byte above 51
// stays in the record as it came and is decoded as raw data only.
enum KYR_DATALOG_FORMAT : int32_t {
    KYR_DLF_BUFFER_EMPTY = 0,
    KYR_DLF_USER_ENROLLED = 1,
    KYR_DLF_NO_HAND_READ = 2,
    KYR_DLF_IDENTITY_UNKNOWN = 3,
    KYR_DLF_EXIT_GRANTED = 4,
    KYR_DLF_SCORE_IS = 5,
    KYR_DLF_ACCESS_DENIED = 6,
    KYR_DLF_IDENTITY_VERIFIED = 7,
    KYR_DLF_USER_REMOVED = 8,
    KYR_DLF_ENTER_COMMAND_MODE = 9,
    KYR_DLF_LEAVE_COMMAND_MODE = 10,
    KYR_DLF_RECALIBRATED = 11,
    KYR_DLF_TWO_MAN_TIMEOUT = 12,
    KYR_DLF_DOOR_FORCED_OPEN = 13,
    KYR_DLF_TAMPER_ACTIVATED = 14,
    KYR_DLF_SUPERVISOR_OVERRIDE = 15,
    KYR_DLF_USER_ADDED_FROM_CARD = 16,
    KYR_DLF_AUX_INPUT_ON = 17,
    KYR_DLF_REQ_EXIT_ACTIVATED = 18,
    KYR_DLF_AUX_OUTPUT_ON = 19,
    KYR_DLF_BAUD_RATE_CHANGED = 20,
    KYR_DLF_MESSAGES_READ = 21,
    KYR_DLF_ADDRESS_CHANGED = 22,
    KYR_DLF_SITE_CODE_CHANGED = 23,
    KYR_DLF_TIME_AND_DATE_SET = 24,
    KYR_DLF_LOCK_SETUP_CHANGED = 25,
    KYR_DLF_PASSWORDS_CHANGED = 26,
    KYR_DLF_REJECT_THRESHOLD_SET = 27,
    KYR_DLF_AUX_OUT_SETUP_CHANGED = 28,
    KYR_DLF_PRINTER_SETUP_CHANGED = 29,
    KYR_DLF_EXT_DATALOGS = 30,
    KYR_DLF_DOOR_OPEN_TOO_LONG = 31,
    KYR_DLF_USERS_LISTED = 32,
    KYR_DLF_DATA_BASE_SAVED = 33,
    KYR_DLF_DATA_BASE_RESTORED = 34,
    KYR_DLF_AMNESTY_PUNCH_GRANTED = 35,
    KYR_DLF_REJ_OVERRIDE_CHANGED = 36,
    KYR_DLF_AUTH_LEVEL_CHANGED = 37,
    KYR_DLF_OPER_MODE_CHANGED = 38,
    KYR_DLF_OUTPUT_MODE_CHANGED = 39,
    KYR_DLF_MAX_ID_LEN_CHANGED = 40,
    KYR_DLF_MEMORY_CLEARED = 41,
    KYR_DLF_ACCESS_REFUSED_TZ = 42,
    KYR_DLF_TIME_ZONES_CHANGED = 43,
    KYR_DLF_USER_TIME_ZONE_CHANGED = 44,
    KYR_DLF_DURESS_ALARM = 45,
    KYR_DLF_LOCK_OUTPUT_ON = 46,
    KYR_DLF_LOCK_OUTPUT_OFF = 47,
    KYR_DLF_AUX_OUTPUT_OFF = 48,
    KYR_DLF_SPECIAL_ENROLLMENT = 49,
    KYR_DLF_AUX_UNLOCK_WIEGAND = 50,
    KYR_DLF_TIME_RESTRICTIONS = 51,
};

// What an event format means, in lower-case words ("identity verified" for
// KYR_DLF_IDENTITY_VERIFIED, "access denied", "door forced open"), or
// "unknown event" for a format outside the list.
const char* KyrDatalogFormatName(int32_t format) noexcept;

// Kind of time-and-attendance data entered with an event; the sub-code of
// a KYR_DLF_IDENTITY_VERIFIED record takes these values.
enum KYR_DATALOG_DATA_TYPE : int32_t {
    KYR_NO_DATA_ENTERED = 0,
    KYR_DATA_IN = 1,
    KYR_DATA_BACK1 = 2,
    KYR_DATA_OUT = 3,
    KYR_DATA_DEPARTMENT = 4,
    KYR_DATA_BACK2 = 5,
    KYR_DATA_JOB = 6,
    KYR_DATA_BACK3 = 7,
    KYR_DATA_BULK_HOURS = 8,
    KYR_DATA_BULK_DOLLARS = 9,
    KYR_DATA_CATEGORY = 21,
    KYR_NO_DATA_EXPECTED = 255,
};

// Bulk-hours value entered at a reader (no operation of the library uses it).
struct KYR_BULK_HOURS {
    uint16_t hours = 0;
    uint8_t minutes = 0;
    uint8_t deduct = 0;
};

// Bulk-dollars value entered at a reader (no operation of the library uses it).
struct KYR_BULK_DOLLARS {
    uint16_t dollars = 0;
    uint8_t cents = 0;
    uint8_t deduct = 0;
};

// A 5-byte raw data area of a datalog record. It has every operation of an
// identifier, but holds whatever bytes the reader logged, not necessarily
// packed digits.
class KYR_RAW_DATA : public KYR_ID {
public:
    KYR_RAW_DATA() = default;
};

// One event of a hand reader's log. The raw areas always hold the bytes as
// received; the named fields after them are derived from the raw areas
// according to `format` (see CKyrDatalog).
class KYR_DATALOG {
public:
    KYR_DATALOG() = default;

    uint8_t address = 0;
    KYR_TIME_DATE pTimestamp;
    KYR_DATALOG_FORMAT format = KYR_DLF_BUFFER_EMPTY;
    KYR_RAW_DATA pRawData1;
    KYR_RAW_DATA pRawData2;

    KYR_ID pOperand;
    KYR_ID pOperator;
    uint16_t newThreshold = 0;
    uint8_t taCode = 0;
    KYR_BCD_4 pDepartment;
    KYR_BCD_4 pMenuData;
    uint8_t bitNumber = 0;
    int32_t languageChanged = 0;
    int32_t dateFormatChanged = 0;
    int32_t linePowerLost = 0;
    int32_t linePowerRestored = 0;
    int32_t switchedToDaylightSavings = 0;
    int32_t switchedFromDaylightSavings = 0;
    int32_t unitWasReset = 0;  // never set by the decoder
    KYR_BCD_4 pResetCause;
    int32_t forcedColdBoot = 0;
    int32_t forcedWarmBoot = 0;
    int32_t forcedReboot = 0;
    int32_t warmBoot = 0;
    int32_t coldBoot = 0;
    uint8_t bootStatus = 0;
    int32_t auxIn1Asserted = 0;
    int32_t auxIn2Asserted = 0;
    int32_t globalRestrictionsTurnedOn = 0;
    int32_t globalRestrictionsTurnedOff = 0;
    int32_t userDatabaseSaved = 0;     // never set by the decoder
    int32_t userDatabaseRestored = 0;  // never set by the decoder
    int32_t lockSetupChanged = 0;      // never set by the decoder
};

// Codec of a datalog record: reply KYR_RESP_HERE_IS_NEXT_DATALOG (56) with an
// 18-byte payload.
//
// Layout: address, second, minute, hour, day, month, two-digit year (each one
// unsigned byte), the format byte, raw data 1 (5 bytes), raw data 2 (5 bytes).
//
// Decoding checks the reply code (low 7 bits) and length before it touches
// the record, so a refused reply leaves the record as it was. A successful
// decode first clears every field it derives (operand, operator, threshold,
// sub-code, department, menu data, bit number, event flags, reset cause, boot
// status) and then sets those the format names, so a record reused for a
// second event keeps nothing of the first. The flags no format sets
// (unitWasReset, userDatabaseSaved, userDatabaseRestored, lockSetupChanged)
// are left to the host.
//
// The payload length given to the base is 0: the record is read from replies,
// and its encoder only builds bytes inside another payload (the datalog
// generator), where it writes exactly kLength bytes.
//
// Datalog records tie user identifiers to times and places, so the codec
// marks its payload as personal data for the traffic log.
class CKyrDatalog : public CKyrRspData {
public:
    static constexpr uint16_t kLength = 18;

    explicit CKyrDatalog(KYR_DATALOG* record) noexcept;

    int32_t FromBinary(const uint8_t* buf) override;
    // Writes the 18 bytes of the layout from address, timestamp, format and
    // the two raw areas; the derived fields are not written.
    int32_t ToBinary(uint8_t* buf) override;
    // Checks nothing; kept so that every record codec offers it.
    void Verify() {}

    static std::unique_ptr<CKyrDatalog> GetNewInstance();

    KYR_DATALOG* s = nullptr;
};

}  // namespace Tarnwick::RdrAccess
