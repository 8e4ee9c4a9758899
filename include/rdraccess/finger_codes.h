// Code tables of the finger-reader protocol: command and response codes,
// status-clear codes and the reasons a finger reader gives for a NAK.
#pragma once

#include <cstdint>

namespace Tarnwick::RdrAccess {

// Finger-reader command codes; the frame carries the low byte. A reader
// answers a command with a reply carrying the command's own code, or a NAK.
enum KYR_ML_COMMAND_TYPE : int32_t {
    KYR_ML_CMD_SEND_STATUS_CRC = 48,
    KYR_ML_CMD_STATUS_CLEAR = 49,
    KYR_ML_CMD_GET_USER_BY_ID = 50,
    KYR_ML_CMD_GET_NEXT_USER = 51,
    KYR_ML_CMD_PUT_USER = 52,
    KYR_ML_CMD_DELETE_USER_BY_ID = 53,
    KYR_ML_CMD_CLEAR_USER_DB = 54,
    KYR_ML_CMD_GET_SETUP = 55,
    KYR_ML_CMD_PUT_SETUP = 56,
    KYR_ML_CMD_SET_IDLE_MODE = 57,
    KYR_ML_CMD_RESUME = 58,
    KYR_ML_CMD_GET_READER_INFO = 59,
    KYR_ML_CMD_GET_TIME = 60,
    KYR_ML_CMD_SET_TIME = 61,
    KYR_ML_CMD_ENROLL_USER = 62,
    KYR_ML_CMD_BEEPER_CTRL = 64,
    KYR_ML_CMD_LED_CTRL = 65,
    KYR_ML_CMD_PUT_CARD_FMT = 66,
    KYR_ML_CMD_DELETE_CARD_FMT = 67,
    KYR_ML_CMD_CLEAR_CARD_FMT_DB = 68,
    KYR_ML_CMD_GET_NEXT_CARD_FMT = 69,  // no method sends it
    KYR_ML_CMD_SOFT_RESET = 70,         // no method sends it
    KYR_ML_CMD_LOAD_ICLASS_KEY = 71,
    KYR_ML_CMD_SET_SMARTCARD_AUTO_UPDATES = 72,
    KYR_ML_CMD_LOAD_DESFIRE_KEY = 73,
    KYR_ML_CMD_LOAD_MIFARE_KEY = 74,
    KYR_ML_CMD_MIFARE_SCAN_MAD = 75,
    KYR_ML_CMD_MIFARE_GET_MAD = 76,
    KYR_ML_CMD_MIFARE_PUT_MAD = 77,
    KYR_ML_CMD_TEST_MSG = 126,
};

// Finger-reader response codes. The scanner treats only the NAK specially;
// every other code is judged by the record that decodes the reply.
enum KYR_ML_RESPONSE_TYPE : int32_t {
    KYR_ML_RESP_NONE = -1,  // no reply expected; never on the wire
    KYR_ML_RESP_NAK = 21,   // the ASCII NAK character
    KYR_ML_RESP_HERE_IS_STATUS = 48,
    KYR_ML_RESP_GET_SETUP = 55,
    KYR_ML_RESP_GET_READER_INFO = 59,
    KYR_ML_RESP_GET_TIME = 60,
};

// The condition CmdStatusClear clears (sent as one byte).
enum KYR_ML_STATUS_CLEAR_CODE : int32_t {
    KYR_ML_CLEAR_COLD_BOOT_STATUS = 0,
    KYR_ML_CLEAR_USER_MODIFIED_STATUS = 1,
    KYR_ML_CLEAR_TAMPER_STATUS = 2,
    KYR_ML_CLEAR_DURESS_DETECTED_STATUS = 3,
};

// Why a finger reader refused a command (the second byte of a NAK). The
// reader object keeps the byte as received, also a value not listed here.
enum KYR_ML_NAK_REASON : int32_t {
    ML_NAK_NoNAK = 0,
    ML_NAK_StatusClearInvalid = 1,
    ML_NAK_WhatFieldInvalid = 2,
    ML_NAK_UserRecordBytesInvalid = 3,
    ML_NAK_EndOfUserRecords = 4,
    ML_NAK_SeqNumMismatched = 5,
    ML_NAK_UserIDInvalid = 6,
    ML_NAK_UserIDNotFound = 7,
    ML_NAK_SensorReadTemplateErr = 8,
    ML_NAK_SensorWriteTemplateErr = 9,
    ML_NAK_DBaseIsFull = 10,
    ML_NAK_SetupBytesInvalid = 11,
    ML_NAK_FPTIsBusy = 12,
    ML_NAK_NoIdleRecvPreviously = 13,
    ML_NAK_TimeDateParamInvalid = 14,
    ML_NAK_BeeperParamInvalid = 15,
    ML_NAK_LedParamInvalid = 16,
    ML_NAK_UnexpectedResposeCode = 17,
    ML_NAK_EthernetNotEnabled = 18,
    ML_NAK_CardFormatInvalid = 19,
    ML_NAK_CardFormatDBaseFull = 20,
    ML_NAK_CardFormatDeleteFailed = 21,
    ML_NAK_CardFormatNumMismatched = 22,
    ML_NAK_EndOfCardFormat = 23,
    ML_NAK_LoadIClassKeyParamInvalid = 24,
    ML_NAK_SetAutoUpdatesParamInvalid = 25,
    ML_NAK_IClassLoadKeyFailed = 26,
};

// The name of a command code ("KYR_ML_CMD_GET_TIME"), or "unknown (N)" for a code
// that is not in the table.
const char* KyrMLCommandName(int32_t code) noexcept;
// The name of a NAK reason ("ML_NAK_EndOfUserRecords"), or "unknown (N)" for a value
// that is not in the table.
const char* KyrMLNakReasonName(int32_t reason) noexcept;

}  // namespace Tarnwick::RdrAccess
