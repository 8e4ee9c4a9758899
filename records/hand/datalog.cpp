/*
 * Decodes a reader's datalog response into the caller's KYR_DATALOG and encodes such a record
 * again. FromBinary checks the response, reads address, time, format and two raw areas into
 * locals, stores them, clears the derived fields and lets Spread fill those that the format gives
 * a meaning. Spread hands extended records on to SpreadExtended. ToBinary works from the header
 * fields and raw areas alone, so a change to a derived field does not reach the encoded bytes.
 * KyrDatalogFormatName turns a format number into display text without needing a record.
 */
#include "rdraccess/datalog.h"

#include <array>

#include "rdraccess/protocol_codes.h"

namespace Tarnwick::RdrAccess {

namespace {

// Both raw areas are as wide as an identifier, which lets Spread copy a whole area into pOperand
// or pOperator.
constexpr uint16_t kRawLen = KYR_ID::KYR_LEN_ID;

// Sub-codes of a KYR_DLF_EXT_DATALOGS record (first byte of raw data 2).
constexpr uint8_t kExtLanguageOrDateFormat = 1;
constexpr uint8_t kExtLinePower = 2;
constexpr uint8_t kExtDaylightSavings = 3;
constexpr uint8_t kExtReset = 0x99;

// Clears every field the decoder derives from the raw areas.
void ClearDerived(KYR_DATALOG& d) {
    // Spread writes only the fields its format uses and sets most flags to 1 without ever lowering
    // them, so without this reset a reused record would keep values from the event decoded before.
    // A new derived field has to be cleared here as well.
    d.pOperand = KYR_ID{};
    d.pOperator = KYR_ID{};
    d.newThreshold = 0;
    d.taCode = 0;
    d.pDepartment = KYR_BCD_4{};
    d.pMenuData = KYR_BCD_4{};
    d.bitNumber = 0;
    d.languageChanged = 0;
    d.dateFormatChanged = 0;
    d.linePowerLost = 0;
    d.linePowerRestored = 0;
    d.switchedToDaylightSavings = 0;
    d.switchedFromDaylightSavings = 0;
    d.pResetCause = KYR_BCD_4{};
    d.forcedColdBoot = 0;
    d.forcedWarmBoot = 0;
    d.forcedReboot = 0;
    d.warmBoot = 0;
    d.coldBoot = 0;
    d.bootStatus = 0;
    d.auxIn1Asserted = 0;
    d.auxIn2Asserted = 0;
    d.globalRestrictionsTurnedOn = 0;
    d.globalRestrictionsTurnedOff = 0;
}

// Formats whose only derived field is the operand, taken from raw data 1.
bool CarriesOperandOnly(int32_t format) {
    // Spread returns right after copying the operand for these formats, so a case added to its own
    // switch for one of them would not be reached.
    switch (format) {
    case KYR_DLF_IDENTITY_UNKNOWN:
    case KYR_DLF_EXIT_GRANTED:
    case KYR_DLF_ACCESS_DENIED:
    case KYR_DLF_ENTER_COMMAND_MODE:
    case KYR_DLF_LEAVE_COMMAND_MODE:
    case KYR_DLF_RECALIBRATED:
    case KYR_DLF_BAUD_RATE_CHANGED:
    case KYR_DLF_MESSAGES_READ:
    case KYR_DLF_ADDRESS_CHANGED:
    case KYR_DLF_SITE_CODE_CHANGED:
    case KYR_DLF_TIME_AND_DATE_SET:
    case KYR_DLF_PASSWORDS_CHANGED:
    case KYR_DLF_AUX_OUT_SETUP_CHANGED:
    case KYR_DLF_PRINTER_SETUP_CHANGED:
    case KYR_DLF_USERS_LISTED:
    case KYR_DLF_REJ_OVERRIDE_CHANGED:
    case KYR_DLF_OPER_MODE_CHANGED:
    case KYR_DLF_OUTPUT_MODE_CHANGED:
    case KYR_DLF_MAX_ID_LEN_CHANGED:
    case KYR_DLF_MEMORY_CLEARED:
    case KYR_DLF_ACCESS_REFUSED_TZ:
    case KYR_DLF_TIME_ZONES_CHANGED:
    case KYR_DLF_DURESS_ALARM:
        return true;
    default:
        return false;
    }
}

// Formats whose raw data 1 names the user and raw data 2 the operator.
bool CarriesOperandAndOperator(int32_t format) {
    return format == KYR_DLF_USER_ENROLLED || format == KYR_DLF_USER_REMOVED ||
           format == KYR_DLF_AMNESTY_PUNCH_GRANTED || format == KYR_DLF_SPECIAL_ENROLLMENT;
}

// Selects by d.taCode, which Spread has to set beforehand. For the first three sub-codes, byte 4
// of raw data 2 picks which of two flags is raised; a value other than 1 or 2 raises neither.
void SpreadExtended(KYR_DATALOG& d, const KYR_RAW_DATA& r1, const KYR_RAW_DATA& r2) {
    const uint8_t last = r2.pBCD[4];
    switch (d.taCode) {
    case kExtLanguageOrDateFormat:
        d.pOperator.Copy(&r1);
        if (last == 2) d.dateFormatChanged = 1;
        if (last == 1) d.languageChanged = 1;
        break;
    case kExtLinePower:
        if (last == 2) d.linePowerRestored = 1;
        if (last == 1) d.linePowerLost = 1;
        break;
    case kExtDaylightSavings:
        if (last == 2) d.switchedFromDaylightSavings = 1;
        if (last == 1) d.switchedToDaylightSavings = 1;
        break;
    case kExtReset: {
        // The reset cause is bytes 1 to 4 of raw data 2: its byte 0 names a
        // forced reset, bits 0 and 1 of its byte 1 the kind of boot, its byte
        // 3 the boot status.
        d.pResetCause.CopyDataB(&r2);
        // For raw data 2 of 99 02 01 00 05 in hex, the 02 sets forcedWarmBoot, bit 0 of the 01
        // sets warmBoot, and bootStatus becomes 5. The cause is compared as a number but the boot
        // byte is tested bit by bit, so a boot byte of 03 sets both warmBoot and coldBoot.
        const uint8_t cause = r2.pBCD[1];
        const uint8_t boot = r2.pBCD[2];
        if (cause == 1) d.forcedColdBoot = 1;
        if (cause == 2) d.forcedWarmBoot = 1;
        if (cause == 3) d.forcedReboot = 1;
        if (boot & 0x01) d.warmBoot = 1;
        if (boot & 0x02) d.coldBoot = 1;
        d.bootStatus = r2.pBCD[4];
        break;
    }
    default:
        break;
    }
}

void Spread(KYR_DATALOG& d, const KYR_RAW_DATA& r1, const KYR_RAW_DATA& r2) {
    const int32_t format = d.format;
    if (CarriesOperandOnly(format)) {
        d.pOperand.Copy(&r1);
        return;
    }
    if (CarriesOperandAndOperator(format)) {
        d.pOperand.Copy(&r1);
        d.pOperator.Copy(&r2);
        return;
    }
    switch (format) {
    case KYR_DLF_IDENTITY_VERIFIED:
        d.pOperand.Copy(&r1);
        d.taCode = r2.pBCD[0];
        // The two tests are independent: a code from KYR_DATA_IN to KYR_DATA_BACK3 puts the same
        // bytes into pDepartment that other codes put into pMenuData alone.
        if (d.taCode != KYR_NO_DATA_EXPECTED) d.pMenuData.CopyDataB(&r2);
        if (d.taCode >= KYR_DATA_IN && d.taCode <= KYR_DATA_BACK3) d.pDepartment.CopyDataB(&r2);
        break;
    case KYR_DLF_SUPERVISOR_OVERRIDE:
        d.pOperand.Copy(&r1);
        d.taCode = r2.pBCD[0];
        break;
    case KYR_DLF_AUX_INPUT_ON:
        d.taCode = r2.pBCD[0];
        // Only the value 1 means the second input; any other value, 0 included, is reported as the
        // first.
        if (d.taCode == 1)
            d.auxIn2Asserted = 1;
        else
            d.auxIn1Asserted = 1;
        break;
    case KYR_DLF_AUX_OUTPUT_ON:
        d.taCode = r2.pBCD[0];
        d.bitNumber = r2.pBCD[4];
        break;
    case KYR_DLF_REJECT_THRESHOLD_SET:
        // The low byte comes first: bytes 2C 01 give 0x2C | (0x01 << 8) = 0x012C, a threshold of
        // 300.
        d.newThreshold = static_cast<uint16_t>(r1.pBCD[0] | (r1.pBCD[1] << 8));
        break;
    case KYR_DLF_EXT_DATALOGS:
        d.taCode = r2.pBCD[0];
        SpreadExtended(d, r1, r2);
        break;
    case KYR_DLF_TIME_RESTRICTIONS:
        // Here raw data 1 names the operator, unlike the enrollment formats, where it names the
        // user.
        d.pOperator.Copy(&r1);
        if (r2.pBCD[4] == 1)
            d.globalRestrictionsTurnedOn = 1;
        else
            d.globalRestrictionsTurnedOff = 1;
        break;
    default:
        break;  // raw data only
    }
}

}  // namespace

// The codec keeps the bare pointer, so the record must stay alive while calls use it. Null is
// accepted: FromBinary and ToBinary then return 1 without touching the buffer.
CKyrDatalog::CKyrDatalog(KYR_DATALOG* record) noexcept : CKyrRspData(0), s(record) {
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

std::unique_ptr<CKyrDatalog> CKyrDatalog::GetNewInstance() {
    return std::make_unique<CKyrDatalog>(nullptr);
}

int32_t CKyrDatalog::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Bit 7 of the response type is masked off, so the code is accepted with or without it.
    if ((rspType & 0x7F) != KYR_RESP_HERE_IS_NEXT_DATALOG)
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    if (rspLen < kLength) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    InitRead(buf, kLength);
    const uint8_t address = GetByte();
    std::array<uint8_t, 6> time{};
    for (auto& b : time) b = GetByte();
    const uint8_t format = GetByte();
    KYR_RAW_DATA r1;
    KYR_RAW_DATA r2;
    Get(r1.pBCD.data(), kRawLen);
    Get(r2.pBCD.data(), kRawLen);
    // Nothing has been stored in *s up to here, so a response that runs short leaves the caller's
    // record as it was.
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    KYR_DATALOG& d = *s;
    d.address = address;
    d.pTimestamp.second = time[0];
    d.pTimestamp.minute = time[1];
    d.pTimestamp.hour = time[2];
    d.pTimestamp.day = time[3];
    d.pTimestamp.month = time[4];
    d.pTimestamp.year = time[5];
    // The byte is not range-checked; a format without a case in Spread keeps its raw areas and
    // gets cleared derived fields.
    d.format = static_cast<KYR_DATALOG_FORMAT>(format);
    d.pRawData1.Copy(&r1);
    d.pRawData2.Copy(&r2);
    ClearDerived(d);
    Spread(d, r1, r2);
    return 1;
}

int32_t CKyrDatalog::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    const KYR_DATALOG& d = *s;
    Init(buf, kLength);
    Put(d.address);
    Put(static_cast<uint8_t>(d.pTimestamp.second));
    Put(static_cast<uint8_t>(d.pTimestamp.minute));
    Put(static_cast<uint8_t>(d.pTimestamp.hour));
    Put(static_cast<uint8_t>(d.pTimestamp.day));
    Put(static_cast<uint8_t>(d.pTimestamp.month));
    Put(static_cast<uint8_t>(d.pTimestamp.year));
    Put(static_cast<uint8_t>(d.format));
    Put(d.pRawData1.pBCD.data(), kRawLen);
    Put(d.pRawData2.pBCD.data(), kRawLen);
    return 1;
}

namespace {
// The format value is the index, so the names must stay in the order of the enum: entry 0 is
// "buffer empty", entry 7 "identity verified". The size follows KYR_DLF_TIME_RESTRICTIONS, so a
// format added after it needs both a larger size and a name.
constexpr std::array<const char*, KYR_DATALOG_FORMAT::KYR_DLF_TIME_RESTRICTIONS + 1> kEventNames = {
    "buffer empty",          "user enrolled",          "no hand read",
    "identity unknown",      "exit granted",           "score is",
    "access denied",         "identity verified",      "user removed",
    "enter command mode",    "leave command mode",     "recalibrated",
    "two man timeout",       "door forced open",       "tamper activated",
    "supervisor override",   "user added from card",   "aux input on",
    "request to exit",       "aux output on",          "baud rate changed",
    "messages read",         "address changed",        "site code changed",
    "time and date set",     "lock setup changed",     "passwords changed",
    "reject threshold set",  "aux output setup changed", "printer setup changed",
    "extended datalogs",     "door open too long",     "users listed",
    "database saved",        "database restored",      "amnesty punch granted",
    "reject override changed", "authority level changed", "operating mode changed",
    "output mode changed",   "max id length changed",  "memory cleared",
    "access refused (time zone)", "time zones changed", "user time zone changed",
    "duress alarm",          "lock output on",         "lock output off",
    "aux output off",        "special enrollment",     "aux unlock (wiegand)",
    "time restrictions",
};

}  // namespace

const char* KyrDatalogFormatName(int32_t format) noexcept {
    // Negative values and values past the table get a fixed text, so an unchecked format byte can
    // be passed in directly.
    if (format < 0 || static_cast<size_t>(format) >= kEventNames.size()) return "unknown event";
    return kEventNames[static_cast<size_t>(format)];
}

}  // namespace Tarnwick::RdrAccess
