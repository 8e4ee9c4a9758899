// Field validators: range checks run before a record is written into a
// command payload, each switched on and off by one bit of a process-wide flag
// word (CKyrGlobals::verifications for the hand-reader checks,
// CKyrGlobals::mlVerifications for the finger-reader checks).
//
// A validator returns normally when its bit is clear or the value is in
// range; otherwise it throws CKyrDataErrorException carrying the
// KYR_DATA_ERROR of the failed check. It sets no error field anywhere. The
// readers' command dispatchers catch the exception and turn it into
// KYR_ERROR_VERIFY, keeping the value as the reader's data error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rdraccess/errors.h"

namespace Tarnwick::RdrAccess {

class KYR_ID;
class KYR_PASSWORD;
class KYR_IP_ADDR;

// Gate bits of CKyrGlobals::verifications.
enum VERIFICATION_FLAGS : uint32_t {
    KYR_VERIFY_REJECT_THRESHOLD = 1u << 0,
    KYR_VERIFY_TIME_20K = 1u << 1,
    KYR_VERIFY_ADDRESS = 1u << 2,
    KYR_VERIFY_FACILITY_CODE = 1u << 3,
    KYR_VERIFY_IDLEN_TYPE = 1u << 4,
    KYR_VERIFY_DURESS_CHAR = 1u << 5,
    KYR_VERIFY_NUM_TRIES_TYPE = 1u << 6,
    KYR_VERIFY_SECOND = 1u << 7,
    KYR_VERIFY_MINUTE = 1u << 8,
    KYR_VERIFY_HOUR = 1u << 9,
    KYR_VERIFY_DAY = 1u << 10,
    KYR_VERIFY_MONTH = 1u << 11,
    KYR_VERIFY_YEAR = 1u << 12,  // gates nothing
    KYR_VERIFY_SERIAL_MODE = 1u << 13,
    KYR_VERIFY_AUTHORITY_LEVEL = 1u << 14,
    KYR_VERIFY_ID = 1u << 15,
    KYR_VERIFY_BELL_DURATION = 1u << 16,
    KYR_VERIFY_TIME_BYTE = 1u << 17,
    KYR_VERIFY_TIME_ZONE = 1u << 18,
    // Bits 19 to 27 are defined for hosts; no operation of the library reads them.
    KYR_VERIFY_SETUP = 1u << 19,
    KYR_VERIFY_EXTSETUP = 1u << 20,
    KYR_VERIFY_USERRECORD = 1u << 21,
    KYR_VERIFY_EXTUSERDATA = 1u << 22,
    KYR_VERIFY_BELLSCHEDULE = 1u << 23,
    KYR_VERIFY_TIMEZONETABLE = 1u << 24,
    KYR_VERIFY_TIMEDATE = 1u << 25,
    KYR_VERIFY_RESPONSELENGTH = 1u << 26,
    KYR_VERIFY_RESPONSETYPE = 1u << 27,
    KYR_VERIFY_PASSWORD = 1u << 28,
};

// Gate bits of CKyrGlobals::mlVerifications.
enum ML_VERIFICATION_FLAGS : uint32_t {
    KYR_ML_VERIFY_MLID = 1u << 0,
    KYR_ML_VERIFY_ML_IDLEN_TYPE = 1u << 1,
    KYR_ML_VERIFY_SEC_FINGER_MODE = 1u << 2,
    KYR_ML_VERIFY_ML_NUM_TRIES_TYPE = 1u << 3,
    KYR_ML_VERIFY_AUTO_RESUME_TYPE = 1u << 4,
    KYR_ML_VERIFY_BEEPER_ENABLE_TYPE = 1u << 5,
    KYR_ML_VERIFY_EXT_LED_TYPE = 1u << 6,
    KYR_ML_VERIFY_EXT_BELL_TYPE = 1u << 7,
    KYR_ML_VERIFY_ML_READER_ADDR_TYPE = 1u << 8,
    KYR_ML_VERIFY_ML_COMM_TYPE = 1u << 9,
    KYR_ML_VERIFY_ML_BAUD_TYPE = 1u << 10,
    KYR_ML_VERIFY_ML_OUTPUT_MODE_TYPE = 1u << 11,
    KYR_ML_VERIFY_PASSWORD = 1u << 12,
    KYR_ML_VERIFY_ML_READY_STRING = 1u << 13,
    KYR_ML_VERIFY_IP_ADDR = 1u << 14,
    KYR_ML_VERIFY_ML_BEEP_DURATION = 1u << 15,
    KYR_ML_VERIFY_ML_NUM_BEEPS = 1u << 16,
    KYR_ML_VERIFY_ML_LED_OPER_TYPE = 1u << 17,
    KYR_ML_VERIFY_ML_LED_FLASH_RATE = 1u << 18,
    KYR_ML_VERIFY_ML_ID_OVERFLOW_OPTION = 1u << 19,
    KYR_ML_VERIFY_ML_ID_UNKNOWN_OPTION = 1u << 20,
    KYR_ML_VERIFY_ML_BIO_REJECT_OPTION = 1u << 21,
    KYR_ML_VERIFY_ML_DURESS_OPTION = 1u << 22,
    KYR_ML_VERIFY_ML_ICLASS_FORMAT = 1u << 23,
    KYR_ML_VERIFY_ML_ICLASS_COMPRESSION = 1u << 24,
    KYR_ML_VERIFY_ML_ICLASS_KEY_DESIGNATOR = 1u << 25,
    KYR_ML_VERIFY_ML_SMARTCARD_AUTO_UPDATE_ENABLE = 1u << 26,
    KYR_ML_VERIFY_ML_SMARTCARD_CARD_COUNT = 1u << 27,
    KYR_ML_VERIFY_ML_SMARTCARD_DAY_COUNT = 1u << 28,
    KYR_ML_VERIFY_ML_DESFIRE_KEY_DESIGNATOR = 1u << 29,
    KYR_ML_VERIFY_ML_MIFARE_KEY_DESIGNATOR = 1u << 30,
};

// The check a validator refused a field with. The values are part of the
// public interface. 0 means no data error (a reader's value before any refusal).
enum KYR_DATA_ERROR : int32_t {
    KYR_DATA_ERROR_NONE = 0,
    KYR_DATA_ERROR_THRESHOLD = 1,
    KYR_DATA_ERROR_TIME_20K = 2,
    KYR_DATA_ERROR_ADDRESS = 3,
    KYR_DATA_ERROR_FACILITY_CODE = 4,
    KYR_DATA_ERROR_ID_LENGTH = 5,
    KYR_DATA_ERROR_DURESS = 6,
    KYR_DATA_ERROR_NUM_TRIES = 7,
    KYR_DATA_ERROR_SECOND = 8,
    KYR_DATA_ERROR_MINUTE = 9,
    KYR_DATA_ERROR_HOUR = 10,
    KYR_DATA_ERROR_DAY = 11,
    KYR_DATA_ERROR_MONTH = 12,
    KYR_DATA_ERROR_YEAR = 13,  // raised by no validator
    KYR_DATA_ERROR_SERIAL_MODE = 14,
    KYR_DATA_ERROR_AUTHORITY = 15,
    KYR_DATA_ERROR_ID = 16,
    KYR_DATA_ERROR_BELL_DURATION = 17,
    KYR_DATA_ERROR_TIME_BYTE = 18,
    KYR_DATA_ERROR_TIME_ZONE = 19,
    KYR_DATA_ERROR_RESERVED_20 = 20,  // raised by no validator
    KYR_DATA_ERROR_RESERVED_21 = 21,  // raised by no validator
    KYR_DATA_ERROR_PASSWORD = 22,     // both password validators
    KYR_DATA_ERROR_MLID = 23,
    KYR_DATA_ERROR_ML_ID_LENGTH = 24,
    KYR_DATA_ERROR_SEC_FINGER_MODE = 25,
    KYR_DATA_ERROR_AUTO_RESUME = 26,
    KYR_DATA_ERROR_BEEPER_ENABLE = 27,
    KYR_DATA_ERROR_EXT_LED = 28,
    KYR_DATA_ERROR_EXT_BELL = 29,
    KYR_DATA_ERROR_ML_READER_ADDR = 30,
    KYR_DATA_ERROR_ML_COMM = 31,
    KYR_DATA_ERROR_ML_BAUD = 32,
    KYR_DATA_ERROR_ML_OUTPUT_MODE = 33,
    KYR_DATA_ERROR_ML_NUM_TRIES = 34,
    KYR_DATA_ERROR_ML_READY_STRING = 35,
    KYR_DATA_ERROR_IP_ADDR = 36,  // never raised: every address passes
    KYR_DATA_ERROR_ML_BEEP_DURATION = 37,
    KYR_DATA_ERROR_ML_NUM_BEEPS = 38,
    KYR_DATA_ERROR_ML_LED_OPER = 39,
    KYR_DATA_ERROR_ML_LED_RATE = 40,  // never raised: every rate passes
    KYR_DATA_ERROR_ML_ID_OVERFLOW_OPTION = 41,
    KYR_DATA_ERROR_ML_ID_UNKNOWN_OPTION = 42,
    KYR_DATA_ERROR_ML_BIO_REJECT_OPTION = 43,
    KYR_DATA_ERROR_ML_DURESS_OPTION = 44,
    KYR_DATA_ERROR_ML_ICLASS_FORMAT = 45,
    KYR_DATA_ERROR_ML_ICLASS_COMPRESSION = 46,
    KYR_DATA_ERROR_ML_ICLASS_KEY_DESIGNATOR = 47,
    KYR_DATA_ERROR_ML_SMARTCARD_AUTO_UPDATE_ENABLE = 48,
    KYR_DATA_ERROR_ML_SMARTCARD_CARD_COUNT = 49,
    KYR_DATA_ERROR_ML_SMARTCARD_DAY_COUNT = 50,
    KYR_DATA_ERROR_ML_DESFIRE_KEY_DESIGNATOR = 51,
    KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR = 52,
};

// The symbolic name of a data error ("KYR_DATA_ERROR_TIME_ZONE" for 19), as
// GetDataError() of a reader reports it after KYR_ERROR_VERIFY, or
// "KYR_DATA_ERROR_UNKNOWN" for a value outside the list.
const char* KyrDataErrorName(int32_t value) noexcept;

// Storage sizes of the finger-reader fields the validators measure (the
// field types themselves belong to the finger-reader records).
inline constexpr size_t kMLIDBytes = 26;
inline constexpr size_t kMLPasswordBytes = 11;
inline constexpr size_t kMLReadyStringBytes = 21;

// Hand-reader checks, gated by CKyrGlobals::verifications. Enumerations are
// passed as signed 32-bit values and compared signed (a negative value passes).
void VerifyThreshold(uint16_t x);      // 0, or 10 to 310
void VerifyTime20K(uint16_t x);        // 0 to 20000
void VerifyAddress(uint8_t x);         // 0 to 254 except 170
void VerifyFacilityCode(uint16_t x);   // 0 to 4095
void VerifyIDLength(uint8_t x);        // 0 to 11
void VerifyDuress(uint8_t x);          // '0' to '9', '*', '#'
void VerifyNumTries(uint8_t x);        // 0 to 250
void VerifySecond(uint8_t x);          // 0 to 59
void VerifyMinute(uint8_t x);          // 0 to 59
void VerifyHour(uint8_t x);            // 0 to 23
void VerifyDay(uint8_t x);             // 0 to 31
void VerifyMonth(uint8_t x);           // 0 to 12
void VerifySerialMode(uint8_t x);      // 0 or 1
void VerifyAuthority(int32_t x);       // KYR_AUTHORITY_LEVEL, up to 5
// With CKyrGlobals::allowHexID 0 every nibble must be 0 to 9; with
// CKyrGlobals::allowZeroID 0 an all-zero identifier is refused.
void VerifyID(const KYR_ID& px);
void VerifyBellDuration(uint8_t x);    // 0 to 32
void VerifyTimeByte(uint8_t x);        // 0 to 240
void VerifyTimeZone(uint8_t x);        // 0 to 61
void VerifyPassword(const KYR_PASSWORD& px);  // at most 10 characters before the zero byte

// Finger-reader checks, gated by CKyrGlobals::mlVerifications.
// Every one of the 26 bytes is 0, a digit or an ASCII letter, and not all are 0.
void VerifyMLID(std::span<const uint8_t, kMLIDBytes> px);
void VerifyMLIDLength(uint8_t x);      // 0 to 25
void VerifySecFingerMode(int32_t x);   // KYR_SEC_FINGER_MODE, up to 2
void VerifyMLNumTries(uint8_t x);      // 0 to 5
void VerifyAutoResume(uint16_t x);     // 60 to 65535
void VerifyBeeperEnable(int32_t x);    // KYR_BEEPER_ENABLE_TYPE, up to 1
void VerifyExtLED(int32_t x);          // KYR_EXT_LED_TYPE, up to 1
void VerifyExtBell(int32_t x);         // KYR_EXT_BELL_TYPE, up to 1
void VerifyMLReaderAddr(uint8_t x);    // 0 to 32
void VerifyMLComm(int32_t x);          // KYR_ML_COMM_TYPE, up to 3
void VerifyMLBaud(int32_t x);          // KYR_ML_BAUD_TYPE, up to 5
void VerifyMLOutputMode(int32_t x);    // KYR_ML_OUTPUT_MODE_TYPE, up to 1
void VerifyMLPassword(std::span<const uint8_t, kMLPasswordBytes> px);        // at most 10 characters
void VerifyMLReadyString(std::span<const uint8_t, kMLReadyStringBytes> px);  // at most 20 characters
void VerifyIPAddr(const KYR_IP_ADDR& px);  // every address
void VerifyMLBeepDur(uint8_t x);       // 0 to 7
void VerifyMLNumBeeps(uint8_t x);      // 0 to 15
void VerifyMLLedOper(int32_t x);       // KYR_ML_LED_OPER_TYPE, up to 3
void VerifyMLLedRate(uint8_t x);       // every value
void VerifyMLIDOverflowOption(uint8_t x);   // 0 to 2
void VerifyMLIDUnknownOption(uint8_t x);    // 0 to 3
void VerifyMLBioRejectOption(uint8_t x);    // 0 to 3
void VerifyMLDuressOption(uint8_t x);       // 0 to 3
void VerifyMLIClassFormat(uint8_t x);       // 0 or 1
void VerifyMLIClassCompression(uint8_t x);  // 0 to 4
void VerifyMLIClassKeyDesignator(uint8_t x);        // 1 or 2
void VerifyMLSmartCardAutoUpdateEnable(uint8_t x);  // 0 or 1
void VerifyMLSmartCardCardCount(uint16_t x);        // 0 to 500
void VerifyMLSmartCardDayCount(uint16_t x);         // 0 to 60
void VerifyMLDESFireKeyDesignator(uint8_t x);       // 1 or 2
void VerifyMLMifareKeyDesignator(uint8_t x);        // 1 or 2

}  // namespace Tarnwick::RdrAccess
