/*
 * Checks single field values before they are encoded and throws CKyrDataErrorException, carrying a
 * specific code, when one is refused. Most checks pass a limit to a shared range helper, and each
 * of those is switched on by its own bit in one of two global masks; with the bit off, the value
 * goes through unexamined. The masks are read again on every call, so a change affects the next
 * check. The codes can be turned into names through a table indexed by their number.
 */
#include "rdraccess/validators.h"

#include <array>

#include "rdraccess/globals.h"
#include "rdraccess/identifiers.h"

namespace Tarnwick::RdrAccess {

namespace {

// Relaxed loading is enough because a check needs just the mask's own value and no ordering with
// other data.
bool Gated(uint32_t bit) noexcept {
    return (CKyrGlobals::verifications.load(std::memory_order_relaxed) & bit) != 0;
}

bool MLGated(uint32_t bit) noexcept {
    // A separate mask from the one in Gated, so the KYR_ML_ bits have to be tested here.
    return (CKyrGlobals::mlVerifications.load(std::memory_order_relaxed) & bit) != 0;
}

// Does not return, so callers can treat the code after it as the accepted case.
[[noreturn]] void Refuse(KYR_DATA_ERROR e) { throw CKyrDataErrorException(e); }

// A check of an unsigned value against an inclusive range.
void Range(bool gated, uint32_t x, uint32_t lo, uint32_t hi, KYR_DATA_ERROR e) {
    // Both limits are allowed values. The gate is evaluated by the caller, which keeps this helper
    // independent of the two masks.
    if (gated && (x < lo || x > hi)) Refuse(e);
}

// A check of an enumeration value: signed, upper bound only.
void UpTo(bool gated, int32_t x, int32_t hi, KYR_DATA_ERROR e) {
    // A negative value such as -1 passes.
    if (gated && x > hi) Refuse(e);
}

// Length of the text before its zero byte, never past the storage.
size_t TextLength(std::span<const uint8_t> storage) noexcept {
    // With no zero byte in the storage the result is the full storage size, so unterminated text
    // is measured and not overrun.
    size_t n = 0;
    while (n < storage.size() && storage[n] != 0) ++n;
    return n;
}

}  // namespace

// Accepts 0 and 10 to 310, the largest multiple of ten that the five-bit field in the user record
// can carry. Multiples of ten are not required: 125 passes and loses its units when packed.
void VerifyThreshold(uint16_t x) {
    if (Gated(KYR_VERIFY_REJECT_THRESHOLD) && x != 0 && (x < 10 || x > 310)) {
        Refuse(KYR_DATA_ERROR_THRESHOLD);
    }
}

void VerifyTime20K(uint16_t x) { Range(Gated(KYR_VERIFY_TIME_20K), x, 0, 20000, KYR_DATA_ERROR_TIME_20K); }

void VerifyAddress(uint8_t x) {
    // Excludes two single values, not a range: 169 and 171 both pass.
    if (Gated(KYR_VERIFY_ADDRESS) && (x == 170 || x == 255)) Refuse(KYR_DATA_ERROR_ADDRESS);
}

void VerifyFacilityCode(uint16_t x) {
    // 4095 is the largest value that fits in 12 bits.
    Range(Gated(KYR_VERIFY_FACILITY_CODE), x, 0, 4095, KYR_DATA_ERROR_FACILITY_CODE);
}

void VerifyIDLength(uint8_t x) { Range(Gated(KYR_VERIFY_IDLEN_TYPE), x, 0, 11, KYR_DATA_ERROR_ID_LENGTH); }

// Expects a character code, not a number: '5' passes, while the value 5 and a zero byte are
// refused.
void VerifyDuress(uint8_t x) {
    const bool ok = (x >= '0' && x <= '9') || x == '*' || x == '#';
    if (Gated(KYR_VERIFY_DURESS_CHAR) && !ok) Refuse(KYR_DATA_ERROR_DURESS);
}

void VerifyNumTries(uint8_t x) { Range(Gated(KYR_VERIFY_NUM_TRIES_TYPE), x, 0, 250, KYR_DATA_ERROR_NUM_TRIES); }
// 60 is refused, so a leap second has to be reduced before it gets here.
void VerifySecond(uint8_t x) { Range(Gated(KYR_VERIFY_SECOND), x, 0, 59, KYR_DATA_ERROR_SECOND); }
void VerifyMinute(uint8_t x) { Range(Gated(KYR_VERIFY_MINUTE), x, 0, 59, KYR_DATA_ERROR_MINUTE); }
void VerifyHour(uint8_t x) { Range(Gated(KYR_VERIFY_HOUR), x, 0, 23, KYR_DATA_ERROR_HOUR); }
// Zero is accepted and the month is not considered, so this is looser than KYR_TIME_DATE::IsValid.
// The month check below also accepts zero.
void VerifyDay(uint8_t x) { Range(Gated(KYR_VERIFY_DAY), x, 0, 31, KYR_DATA_ERROR_DAY); }
void VerifyMonth(uint8_t x) { Range(Gated(KYR_VERIFY_MONTH), x, 0, 12, KYR_DATA_ERROR_MONTH); }
void VerifySerialMode(uint8_t x) { Range(Gated(KYR_VERIFY_SERIAL_MODE), x, 0, 1, KYR_DATA_ERROR_SERIAL_MODE); }
// Takes a signed value and sets no lower limit, as do the other checks built on UpTo.
void VerifyAuthority(int32_t x) { UpTo(Gated(KYR_VERIFY_AUTHORITY_LEVEL), x, 5, KYR_DATA_ERROR_AUTHORITY); }

// Two independent tests follow, each with its own global switch: one on the digits, one on the
// identifier as a whole. Allowing hexadecimal digits does not turn off the second.
void VerifyID(const KYR_ID& px) {
    if (!Gated(KYR_VERIFY_ID)) return;
    if (CKyrGlobals::allowHexID.load(std::memory_order_relaxed) == 0) {
        for (uint8_t b : px.pBCD) {
            // Each byte holds two decimal digits, one per half. 0x1A is refused because its lower
            // half is 10, while 0x19 passes.
            if ((b >> 4) > 9 || (b & 0x0F) > 9) Refuse(KYR_DATA_ERROR_ID);
        }
    }
    // IsValid is consulted only while allowZeroID is 0; otherwise its answer plays no part.
    if (CKyrGlobals::allowZeroID.load(std::memory_order_relaxed) == 0 && !px.IsValid()) {
        Refuse(KYR_DATA_ERROR_ID);
    }
}

void VerifyBellDuration(uint8_t x) {
    Range(Gated(KYR_VERIFY_BELL_DURATION), x, 0, 32, KYR_DATA_ERROR_BELL_DURATION);
}
// Used for both the start and the stop of a time zone interval; the two are not compared with each
// other.
void VerifyTimeByte(uint8_t x) { Range(Gated(KYR_VERIFY_TIME_BYTE), x, 0, 240, KYR_DATA_ERROR_TIME_BYTE); }
void VerifyTimeZone(uint8_t x) { Range(Gated(KYR_VERIFY_TIME_ZONE), x, 0, 61, KYR_DATA_ERROR_TIME_ZONE); }

void VerifyPassword(const KYR_PASSWORD& px) {
    // Only the length before the first zero byte counts; the characters themselves are not
    // examined.
    if (Gated(KYR_VERIFY_PASSWORD) && TextLength(px.pwd) > static_cast<size_t>(KYR_PASSWORD::kMaxChars)) {
        Refuse(KYR_DATA_ERROR_PASSWORD);
    }
}

// Accepts ASCII letters, digits and zero bytes, with at least one byte that is not zero. Zero
// bytes may stand anywhere, not just at the end.
void VerifyMLID(std::span<const uint8_t, kMLIDBytes> px) {
    if (!MLGated(KYR_ML_VERIFY_MLID)) return;
    bool any = false;
    for (uint8_t b : px) {
        const bool ok = b == 0 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (!ok) Refuse(KYR_DATA_ERROR_MLID);
        // Remembers whether a character was seen, since the loop alone would accept a field made
        // up of zero bytes.
        any = any || b != 0;
    }
    if (!any) Refuse(KYR_DATA_ERROR_MLID);
}

void VerifyMLIDLength(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_IDLEN_TYPE), x, 0, 25, KYR_DATA_ERROR_ML_ID_LENGTH);
}
void VerifySecFingerMode(int32_t x) {
    UpTo(MLGated(KYR_ML_VERIFY_SEC_FINGER_MODE), x, 2, KYR_DATA_ERROR_SEC_FINGER_MODE);
}
void VerifyMLNumTries(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_NUM_TRIES_TYPE), x, 0, 5, KYR_DATA_ERROR_ML_NUM_TRIES);
}
void VerifyAutoResume(uint16_t x) {
    // 65535 is the largest value the type can hold, so in practice this is a lower limit: 59 is
    // refused and 60 passes.
    Range(MLGated(KYR_ML_VERIFY_AUTO_RESUME_TYPE), x, 60, 65535, KYR_DATA_ERROR_AUTO_RESUME);
}
void VerifyBeeperEnable(int32_t x) {
    UpTo(MLGated(KYR_ML_VERIFY_BEEPER_ENABLE_TYPE), x, 1, KYR_DATA_ERROR_BEEPER_ENABLE);
}
void VerifyExtLED(int32_t x) { UpTo(MLGated(KYR_ML_VERIFY_EXT_LED_TYPE), x, 1, KYR_DATA_ERROR_EXT_LED); }
void VerifyExtBell(int32_t x) { UpTo(MLGated(KYR_ML_VERIFY_EXT_BELL_TYPE), x, 1, KYR_DATA_ERROR_EXT_BELL); }
void VerifyMLReaderAddr(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_READER_ADDR_TYPE), x, 0, 32, KYR_DATA_ERROR_ML_READER_ADDR);
}
void VerifyMLComm(int32_t x) { UpTo(MLGated(KYR_ML_VERIFY_ML_COMM_TYPE), x, 3, KYR_DATA_ERROR_ML_COMM); }
void VerifyMLBaud(int32_t x) { UpTo(MLGated(KYR_ML_VERIFY_ML_BAUD_TYPE), x, 5, KYR_DATA_ERROR_ML_BAUD); }
void VerifyMLOutputMode(int32_t x) {
    UpTo(MLGated(KYR_ML_VERIFY_ML_OUTPUT_MODE_TYPE), x, 1, KYR_DATA_ERROR_ML_OUTPUT_MODE);
}

void VerifyMLPassword(std::span<const uint8_t, kMLPasswordBytes> px) {
    // Ten characters pass and eleven are refused. The code is the same one VerifyPassword uses, so
    // the exception alone does not tell which password was at fault.
    if (MLGated(KYR_ML_VERIFY_PASSWORD) && TextLength(px) > 10) Refuse(KYR_DATA_ERROR_PASSWORD);
}

void VerifyMLReadyString(std::span<const uint8_t, kMLReadyStringBytes> px) {
    // The limit applies to the text before the first zero byte, so twenty characters pass however
    // large the storage is.
    if (MLGated(KYR_ML_VERIFY_ML_READY_STRING) && TextLength(px) > 20) Refuse(KYR_DATA_ERROR_ML_READY_STRING);
}

// Every address is accepted; the check exists so that the setup record calls
// one validator per field.
void VerifyIPAddr(const KYR_IP_ADDR&) {}

void VerifyMLBeepDur(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_BEEP_DURATION), x, 0, 7, KYR_DATA_ERROR_ML_BEEP_DURATION);
}
void VerifyMLNumBeeps(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_NUM_BEEPS), x, 0, 15, KYR_DATA_ERROR_ML_NUM_BEEPS);
}
void VerifyMLLedOper(int32_t x) {
    UpTo(MLGated(KYR_ML_VERIFY_ML_LED_OPER_TYPE), x, 3, KYR_DATA_ERROR_ML_LED_OPER);
}
// Every flash rate is accepted.
void VerifyMLLedRate(uint8_t) {}
void VerifyMLIDOverflowOption(uint8_t x) {
    // The option checks from here on treat zero as a valid choice; the key designators further
    // down do not.
    Range(MLGated(KYR_ML_VERIFY_ML_ID_OVERFLOW_OPTION), x, 0, 2, KYR_DATA_ERROR_ML_ID_OVERFLOW_OPTION);
}
void VerifyMLIDUnknownOption(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_ID_UNKNOWN_OPTION), x, 0, 3, KYR_DATA_ERROR_ML_ID_UNKNOWN_OPTION);
}
void VerifyMLBioRejectOption(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_BIO_REJECT_OPTION), x, 0, 3, KYR_DATA_ERROR_ML_BIO_REJECT_OPTION);
}
void VerifyMLDuressOption(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_DURESS_OPTION), x, 0, 3, KYR_DATA_ERROR_ML_DURESS_OPTION);
}
void VerifyMLIClassFormat(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_ICLASS_FORMAT), x, 0, 1, KYR_DATA_ERROR_ML_ICLASS_FORMAT);
}
void VerifyMLIClassCompression(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_ICLASS_COMPRESSION), x, 0, 4, KYR_DATA_ERROR_ML_ICLASS_COMPRESSION);
}
void VerifyMLIClassKeyDesignator(uint8_t x) {
    // The range starts at 1, so a field left at zero is refused. The DESFire and Mifare
    // designators follow the same rule.
    Range(MLGated(KYR_ML_VERIFY_ML_ICLASS_KEY_DESIGNATOR), x, 1, 2, KYR_DATA_ERROR_ML_ICLASS_KEY_DESIGNATOR);
}
void VerifyMLSmartCardAutoUpdateEnable(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_SMARTCARD_AUTO_UPDATE_ENABLE), x, 0, 1,
          KYR_DATA_ERROR_ML_SMARTCARD_AUTO_UPDATE_ENABLE);
}
void VerifyMLSmartCardCardCount(uint16_t x) {
    // The limit of 500 does not fit in a byte, hence the 16-bit parameter.
    Range(MLGated(KYR_ML_VERIFY_ML_SMARTCARD_CARD_COUNT), x, 0, 500, KYR_DATA_ERROR_ML_SMARTCARD_CARD_COUNT);
}
void VerifyMLSmartCardDayCount(uint16_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_SMARTCARD_DAY_COUNT), x, 0, 60, KYR_DATA_ERROR_ML_SMARTCARD_DAY_COUNT);
}
void VerifyMLDESFireKeyDesignator(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_DESFIRE_KEY_DESIGNATOR), x, 1, 2, KYR_DATA_ERROR_ML_DESFIRE_KEY_DESIGNATOR);
}
void VerifyMLMifareKeyDesignator(uint8_t x) {
    Range(MLGated(KYR_ML_VERIFY_ML_MIFARE_KEY_DESIGNATOR), x, 1, 2, KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR);
}

namespace {
// The position in this list is the numeric code, so the order must follow the enumeration, and the
// reserved entries hold places 20 and 21. The size comes from the last enumerator: a code added
// after it needs a new bound as well as a name. Leaving out a name would still compile, but would
// shift the later ones and leave a null pointer at the end.
constexpr std::array<const char*, KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR + 1> kDataErrorNames = {
    "KYR_DATA_ERROR_NONE", "KYR_DATA_ERROR_THRESHOLD", "KYR_DATA_ERROR_TIME_20K",
    "KYR_DATA_ERROR_ADDRESS", "KYR_DATA_ERROR_FACILITY_CODE", "KYR_DATA_ERROR_ID_LENGTH",
    "KYR_DATA_ERROR_DURESS", "KYR_DATA_ERROR_NUM_TRIES", "KYR_DATA_ERROR_SECOND",
    "KYR_DATA_ERROR_MINUTE", "KYR_DATA_ERROR_HOUR", "KYR_DATA_ERROR_DAY",
    "KYR_DATA_ERROR_MONTH", "KYR_DATA_ERROR_YEAR", "KYR_DATA_ERROR_SERIAL_MODE",
    "KYR_DATA_ERROR_AUTHORITY", "KYR_DATA_ERROR_ID", "KYR_DATA_ERROR_BELL_DURATION",
    "KYR_DATA_ERROR_TIME_BYTE", "KYR_DATA_ERROR_TIME_ZONE", "KYR_DATA_ERROR_RESERVED_20",
    "KYR_DATA_ERROR_RESERVED_21", "KYR_DATA_ERROR_PASSWORD", "KYR_DATA_ERROR_MLID",
    "KYR_DATA_ERROR_ML_ID_LENGTH", "KYR_DATA_ERROR_SEC_FINGER_MODE", "KYR_DATA_ERROR_AUTO_RESUME",
    "KYR_DATA_ERROR_BEEPER_ENABLE", "KYR_DATA_ERROR_EXT_LED", "KYR_DATA_ERROR_EXT_BELL",
    "KYR_DATA_ERROR_ML_READER_ADDR", "KYR_DATA_ERROR_ML_COMM", "KYR_DATA_ERROR_ML_BAUD",
    "KYR_DATA_ERROR_ML_OUTPUT_MODE", "KYR_DATA_ERROR_ML_NUM_TRIES",
    "KYR_DATA_ERROR_ML_READY_STRING", "KYR_DATA_ERROR_IP_ADDR",
    "KYR_DATA_ERROR_ML_BEEP_DURATION", "KYR_DATA_ERROR_ML_NUM_BEEPS",
    "KYR_DATA_ERROR_ML_LED_OPER", "KYR_DATA_ERROR_ML_LED_RATE",
    "KYR_DATA_ERROR_ML_ID_OVERFLOW_OPTION", "KYR_DATA_ERROR_ML_ID_UNKNOWN_OPTION",
    "KYR_DATA_ERROR_ML_BIO_REJECT_OPTION", "KYR_DATA_ERROR_ML_DURESS_OPTION",
    "KYR_DATA_ERROR_ML_ICLASS_FORMAT", "KYR_DATA_ERROR_ML_ICLASS_COMPRESSION",
    "KYR_DATA_ERROR_ML_ICLASS_KEY_DESIGNATOR", "KYR_DATA_ERROR_ML_SMARTCARD_AUTO_UPDATE_ENABLE",
    "KYR_DATA_ERROR_ML_SMARTCARD_CARD_COUNT", "KYR_DATA_ERROR_ML_SMARTCARD_DAY_COUNT",
    "KYR_DATA_ERROR_ML_DESFIRE_KEY_DESIGNATOR", "KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR",
};

}  // namespace

const char* KyrDataErrorName(int32_t value) noexcept {
    // The sign is tested before the cast to size_t. Numbers outside the table get a fixed name, so
    // callers can pass an unchecked value.
    if (value < 0 || static_cast<size_t>(value) >= kDataErrorNames.size()) return "KYR_DATA_ERROR_UNKNOWN";
    // Points to a string literal, so the caller must not free it.
    return kDataErrorNames[static_cast<size_t>(value)];
}

}  // namespace Tarnwick::RdrAccess
