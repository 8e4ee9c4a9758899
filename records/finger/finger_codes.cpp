// Names of the finger-reader code tables, for tools and log lines.
#include "rdraccess/finger_codes.h"

#include <cstddef>

#include "core/unknown_name.h"
namespace Tarnwick::RdrAccess {

namespace {

// One row of a lookup table. The name points at a string literal, so it lives for the whole
// program and must not be freed.
struct CodeName {
    int32_t code;
    const char* name;
};

// Takes the number and the text from one token, so the two cannot drift apart:
// KYR_NAME_OF(KYR_ML_CMD_GET_TIME) gives the code and "KYR_ML_CMD_GET_TIME". Renaming a constant
// therefore also changes the text that tools and logs show.
#define KYR_NAME_OF(x) {x, #x}

// Row order has no effect on which name a distinct code gets, because Find scans from the start. A
// new command has to be added here by hand; until then its lookup yields null.
constexpr CodeName kCommandNames[] = {
    KYR_NAME_OF(KYR_ML_CMD_SEND_STATUS_CRC),     KYR_NAME_OF(KYR_ML_CMD_STATUS_CLEAR),
    KYR_NAME_OF(KYR_ML_CMD_GET_USER_BY_ID),      KYR_NAME_OF(KYR_ML_CMD_GET_NEXT_USER),
    KYR_NAME_OF(KYR_ML_CMD_PUT_USER),            KYR_NAME_OF(KYR_ML_CMD_DELETE_USER_BY_ID),
    KYR_NAME_OF(KYR_ML_CMD_CLEAR_USER_DB),       KYR_NAME_OF(KYR_ML_CMD_GET_SETUP),
    KYR_NAME_OF(KYR_ML_CMD_PUT_SETUP),           KYR_NAME_OF(KYR_ML_CMD_SET_IDLE_MODE),
    KYR_NAME_OF(KYR_ML_CMD_RESUME),              KYR_NAME_OF(KYR_ML_CMD_GET_READER_INFO),
    KYR_NAME_OF(KYR_ML_CMD_GET_TIME),            KYR_NAME_OF(KYR_ML_CMD_SET_TIME),
    KYR_NAME_OF(KYR_ML_CMD_ENROLL_USER),         KYR_NAME_OF(KYR_ML_CMD_BEEPER_CTRL),
    KYR_NAME_OF(KYR_ML_CMD_LED_CTRL),            KYR_NAME_OF(KYR_ML_CMD_PUT_CARD_FMT),
    KYR_NAME_OF(KYR_ML_CMD_DELETE_CARD_FMT),     KYR_NAME_OF(KYR_ML_CMD_CLEAR_CARD_FMT_DB),
    KYR_NAME_OF(KYR_ML_CMD_GET_NEXT_CARD_FMT),   KYR_NAME_OF(KYR_ML_CMD_SOFT_RESET),
    KYR_NAME_OF(KYR_ML_CMD_LOAD_ICLASS_KEY),     KYR_NAME_OF(KYR_ML_CMD_SET_SMARTCARD_AUTO_UPDATES),
    KYR_NAME_OF(KYR_ML_CMD_LOAD_DESFIRE_KEY),    KYR_NAME_OF(KYR_ML_CMD_LOAD_MIFARE_KEY),
    KYR_NAME_OF(KYR_ML_CMD_MIFARE_SCAN_MAD),     KYR_NAME_OF(KYR_ML_CMD_MIFARE_GET_MAD),
    KYR_NAME_OF(KYR_ML_CMD_MIFARE_PUT_MAD),      KYR_NAME_OF(KYR_ML_CMD_TEST_MSG),
};

// Kept apart from the commands so that a reason number is matched only against reasons, even if a
// command has the same value.
constexpr CodeName kNakNames[] = {
    KYR_NAME_OF(ML_NAK_NoNAK),
    KYR_NAME_OF(ML_NAK_StatusClearInvalid),
    KYR_NAME_OF(ML_NAK_WhatFieldInvalid),
    KYR_NAME_OF(ML_NAK_UserRecordBytesInvalid),
    KYR_NAME_OF(ML_NAK_EndOfUserRecords),
    KYR_NAME_OF(ML_NAK_SeqNumMismatched),
    KYR_NAME_OF(ML_NAK_UserIDInvalid),
    KYR_NAME_OF(ML_NAK_UserIDNotFound),
    KYR_NAME_OF(ML_NAK_SensorReadTemplateErr),
    KYR_NAME_OF(ML_NAK_SensorWriteTemplateErr),
    KYR_NAME_OF(ML_NAK_DBaseIsFull),
    KYR_NAME_OF(ML_NAK_SetupBytesInvalid),
    KYR_NAME_OF(ML_NAK_FPTIsBusy),
    KYR_NAME_OF(ML_NAK_NoIdleRecvPreviously),
    KYR_NAME_OF(ML_NAK_TimeDateParamInvalid),
    KYR_NAME_OF(ML_NAK_BeeperParamInvalid),
    KYR_NAME_OF(ML_NAK_LedParamInvalid),
    KYR_NAME_OF(ML_NAK_UnexpectedResposeCode),
    KYR_NAME_OF(ML_NAK_EthernetNotEnabled),
    KYR_NAME_OF(ML_NAK_CardFormatInvalid),
    KYR_NAME_OF(ML_NAK_CardFormatDBaseFull),
    KYR_NAME_OF(ML_NAK_CardFormatDeleteFailed),
    KYR_NAME_OF(ML_NAK_CardFormatNumMismatched),
    KYR_NAME_OF(ML_NAK_EndOfCardFormat),
    KYR_NAME_OF(ML_NAK_LoadIClassKeyParamInvalid),
    KYR_NAME_OF(ML_NAK_SetAutoUpdatesParamInvalid),
    KYR_NAME_OF(ML_NAK_IClassLoadKeyFailed),
};

#undef KYR_NAME_OF

template <std::size_t N>
const char* Find(const CodeName (&table)[N], int32_t code) noexcept {
    for (const CodeName& c : table) {
        if (c.code == code) return c.name;
    }
    return KyrUnknownName(code);
}

}  // namespace

const char* KyrMLCommandName(int32_t code) noexcept { return Find(kCommandNames, code); }

const char* KyrMLNakReasonName(int32_t reason) noexcept { return Find(kNakNames, reason); }

}  // namespace Tarnwick::RdrAccess
